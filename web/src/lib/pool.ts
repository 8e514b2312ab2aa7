// The one bounded pool of the page: runs `work` over the items with at most `limit` at once,
// taking items in order. `remaining` is the live list of items not yet taken (a persisted test
// queue stores it as it shrinks).
export async function runPool<T>(
  items: readonly T[],
  limit: number,
  work: (item: T, remaining: readonly T[]) => Promise<void>,
): Promise<void> {
  const queue = [...items]
  const workers = Array.from({ length: Math.min(limit, queue.length) }, async () => {
    while (queue.length > 0) {
      const item = queue.shift() as T
      try {
        await work(item, queue)
      } catch {
        // A failing item must not stop its worker.
      }
    }
  })
  await Promise.all(workers)
}
