// What a change of the settings means for the live streams and their data. The streams follow the
// active backend: another backend, or another address for it, is another core (its live data
// starts over, the old rows are the old core's); a new secret for the same address is the same
// core reached with a new key (the streams reopen, what they showed stays). Edits that reach no
// stream (a backend's name, another backend's fields) change nothing. Two spellings of one
// address ("http://h:9090" and "http://h:9090/") are one address.

export interface BackendIdentity {
  id: string
  url: string
  secret: string
}

export type BackendChange = 'none' | 'secret' | 'switch'

function sameAddress(a: string, b: string): boolean {
  try {
    return new URL(a.trim()).href === new URL(b.trim()).href
  } catch {
    return a.trim() === b.trim()
  }
}

export function backendChange(before: BackendIdentity, after: BackendIdentity): BackendChange {
  if (before.id !== after.id || !sameAddress(before.url, after.url)) return 'switch'
  return before.secret === after.secret ? 'none' : 'secret'
}
