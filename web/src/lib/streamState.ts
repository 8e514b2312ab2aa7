// The state of one live stream as the pages show it: connecting, open, or failing with a reason.
// The socket reconnects by itself; this rule only decides what the user reads meanwhile, so that
// a stream that keeps failing says so steadily instead of flickering between "open" and "failing":
// - a socket that closes before it opened is diagnosed by a request to the API (refused, a wrong
//   secret, an answer that is not the core's), and stays failing for that reason while it keeps
//   failing;
// - a socket that was open closes: "connecting" again, unless it had not stayed up for a while
//   (`steady`) twice in a row, which is a stream closed repeatedly; that holds until a reopened
//   socket stays up;
// - the first message of an opening that is not of the core's shape means another server answers;
// - an open stream that should send every second and stays silent is failing too; its socket
//   closes it and opens another, and it stays failing for its silence until a message comes.

export type StreamReason =
  | 'refused' // no answer at the address
  | 'unauthorized' // the API refuses the secret (401/403)
  | 'notCore' // the address answers, but not as the core does
  | 'noStream' // the API answers, yet the stream cannot be opened
  | 'dropping' // the stream closes again soon after each opening
  | 'silent' // open, but nothing arrives
  | 'address' // the backend's address is no address

export type StreamPhase = 'idle' | 'connecting' | 'open' | 'failing'

export interface StreamState {
  phase: StreamPhase
  // For "connecting": whether the stream had been open or failing before (a reconnection).
  again: boolean
  reason: StreamReason | null
  // The raw detail behind the reason (the API's answer, the start of a foreign message).
  detail: string
  // Openings in a row that closed before they were steady.
  drops: number
  // Whether the current opening has brought a message of the core's shape.
  heard: boolean
}

export type Diagnosis = { reason: 'refused' | 'unauthorized' | 'notCore' | 'noStream'; detail: string }

export type StreamEvent =
  | { type: 'start' }
  | { type: 'stop' }
  | { type: 'open' }
  | { type: 'steady' }
  | { type: 'message' }
  | { type: 'foreign'; detail: string }
  | { type: 'close'; opened: boolean }
  | { type: 'diagnosis'; diagnosis: Diagnosis }
  | { type: 'silence' }
  | { type: 'noAddress'; detail: string }

// What a stream's socket and its reader tell: the events that do not come from the store itself.
export type StreamSignal = Extract<StreamEvent, { type: 'open' | 'steady' | 'close' | 'message' | 'foreign' | 'silence' }>

// Openings in a row that end before they are steady, from which the stream counts as dropping.
export const DROP_LIMIT = 2

export const idleStream = (): StreamState => ({ phase: 'idle', again: false, reason: null, detail: '', drops: 0, heard: false })

const failing = (state: StreamState, reason: StreamReason, detail: string): StreamState => ({
  ...state,
  phase: 'failing',
  reason,
  detail,
})

const opened = (state: StreamState): StreamState => ({ ...state, phase: 'open', again: false, reason: null, detail: '' })

export function streamStep(state: StreamState, event: StreamEvent): StreamState {
  switch (event.type) {
    case 'start':
      return { ...idleStream(), phase: 'connecting' }
    case 'stop':
      return idleStream()
    case 'noAddress':
      return failing(idleStream(), 'address', event.detail)
    case 'open':
      // A stream that kept closing, answered as another server or stayed silent is well again
      // only once it stays up or sends the core's messages.
      if (state.phase === 'failing' && (state.reason === 'dropping' || state.reason === 'notCore' || state.reason === 'silent')) {
        return { ...state, heard: false }
      }
      return { ...opened(state), heard: false }
    case 'steady':
      if (state.phase === 'failing' && state.reason === 'dropping') return { ...opened(state), drops: 0 }
      return { ...state, drops: 0 }
    case 'message':
      if (state.phase === 'failing' && state.reason === 'dropping') return { ...state, heard: true }
      return { ...opened(state), heard: true }
    case 'foreign':
      return state.heard || state.phase === 'idle' ? state : failing(state, 'notCore', event.detail)
    case 'silence':
      return state.phase === 'open' ? failing(state, 'silent', '') : state
    case 'close':
      return closed(state, event.opened)
    case 'diagnosis':
      // It explains the last opening that failed: it holds unless the stream has opened since.
      if (state.phase === 'open' || state.phase === 'idle' || state.reason === 'address') return state
      return failing(state, event.diagnosis.reason, event.diagnosis.detail)
  }
}

function closed(state: StreamState, wasOpen: boolean): StreamState {
  if (state.phase === 'idle') return state
  if (!wasOpen) {
    // A failure already known stays shown while the socket tries again; the diagnosis of this
    // try may change it. A stream that never opened was not "disconnected": it is still in its
    // first connection until the diagnosis tells why.
    return state.phase === 'failing' ? state : { ...state, phase: 'connecting', reason: null, detail: '' }
  }
  const drops = state.drops + 1
  const next = { ...state, drops, heard: false }
  // The socket closed a silent opening itself: still silent until a message comes.
  if (state.phase === 'failing' && (state.reason === 'notCore' || state.reason === 'silent')) return next
  if (drops >= DROP_LIMIT) return failing(next, 'dropping', '')
  return { ...next, phase: 'connecting', again: true, reason: null, detail: '' }
}
