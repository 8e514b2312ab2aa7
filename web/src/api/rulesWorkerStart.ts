// The rule list's worker, one for the page's life. Started by the click that opens the rules page
// (router.ts), so that its script loads while the page's own scripts do, not after them.
let worker: Worker | null = null

export function rulesWorker(): Worker {
  worker ??= new Worker(new URL('./rulesWorker.ts', import.meta.url), { type: 'module' })
  return worker
}

// Where workers exist (not in the unit tests' page): the worker, started now.
export function startRulesWorker(): void {
  if (typeof Worker !== 'undefined') rulesWorker()
}
