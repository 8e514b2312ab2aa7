// The state of one live store's stream (the rule is lib/streamState.ts), shared by the pages that
// show the stream's data. An opening that fails is explained by a request to the API at the same
// address with the same secret (the browser tells nothing about a refused WebSocket). A stream
// that sends every second and stays silent is told by its socket, which closes it and opens
// another (api/socketStream.ts).
import { shallowRef, type ShallowRef } from 'vue'
import { getVersion } from '../api/coreApi'
import { diagnoseFailure } from '../lib/coreAnswer'
import { NewestAnswer } from '../lib/newestAnswer'
import { idleStream, streamStep, type StreamEvent, type StreamState } from '../lib/streamState'

export interface StreamStatus {
  state: Readonly<ShallowRef<StreamState>>
  dispatch(event: StreamEvent): void
}

function sameState(a: StreamState, b: StreamState): boolean {
  return (Object.keys(a) as (keyof StreamState)[]).every((k) => a[k] === b[k])
}

export function createStreamStatus(): StreamStatus {
  const state = shallowRef<StreamState>(idleStream())
  // Each start or stop makes the answers of earlier diagnoses stale: a diagnosis of the backend
  // left behind neither shows nor holds back the next backend's.
  const session = new NewestAnswer()
  let isCurrent = session.take()
  // The session whose diagnosis is on its way: one at a time per session, so a stream failing
  // every second asks the API once per answer, not once per try.
  let probing: (() => boolean) | null = null

  async function diagnose(): Promise<void> {
    if (probing === isCurrent) return
    const mine = isCurrent
    probing = mine
    let failure: unknown = null
    try {
      await getVersion()
    } catch (error) {
      failure = error
    }
    if (probing === mine) probing = null
    if (mine()) dispatch({ type: 'diagnosis', diagnosis: diagnoseFailure(failure) })
  }

  function dispatch(event: StreamEvent): void {
    if (event.type === 'start' || event.type === 'stop') isCurrent = session.take()
    const next = streamStep(state.value, event)
    // Each message of an open stream leaves its state as it was: the pages showing it are not
    // drawn again for it.
    if (!sameState(next, state.value)) state.value = next
    if (event.type === 'close' && !event.opened) void diagnose()
  }

  return { state, dispatch }
}
