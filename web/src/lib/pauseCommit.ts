// A field whose value takes effect only once the user is done with it: after typing has paused
// for a moment, or at once when the field reports a change or is left. Committing each keystroke
// would push every prefix of what is being typed ("7", "70", "700", ...).
export interface PauseCommit {
  // The field's text changed; commits it after the pause unless another change comes first.
  input(text: string): void
  // Commits a pending text now (a change event, leaving the field, leaving the page).
  flush(): void
  // Forgets a pending text.
  cancel(): void
}

export function pauseCommit(delayMs: number, commit: (text: string) => void): PauseCommit {
  let timer: ReturnType<typeof setTimeout> | undefined
  let pending: string | undefined
  const flush = () => {
    clearTimeout(timer)
    timer = undefined
    if (pending === undefined) return
    const text = pending
    pending = undefined
    commit(text)
  }
  return {
    input(text) {
      pending = text
      clearTimeout(timer)
      timer = setTimeout(flush, delayMs)
    },
    flush,
    cancel() {
      clearTimeout(timer)
      timer = undefined
      pending = undefined
    },
  }
}
