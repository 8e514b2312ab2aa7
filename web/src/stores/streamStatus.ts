// The state of one live store's stream (the rule is lib/streamState.ts), shared by the pages that
// show the stream's data. An opening that fails is explained by a request to the API at the same
// address with the same secret (the browser tells nothing about a refused WebSocket); a stream
// that sends every second and stays silent for a while is failing too.
import { shallowRef, type ShallowRef } from 'vue'
import { getVersion } from '../api/coreApi'
import { diagnoseFailure } from '../lib/coreAnswer'
import { idleStream, streamStep, type StreamEvent, type StreamState } from '../lib/streamState'

// A stream that sends every second and has sent nothing for this long is silent.
export const SILENCE_MS = 5000

export interface StreamStatus {
  state: Readonly<ShallowRef<StreamState>>
  dispatch(event: StreamEvent): void
  // While held (the page paused the stream), silence is expected and not a failure.
  holdSilence(held: boolean): void
}

export function createStreamStatus({ sendsEverySecond }: { sendsEverySecond: boolean }): StreamStatus {
  const state = shallowRef<StreamState>(idleStream())
  // Each start or stop makes the answers of earlier diagnoses stale.
  let generation = 0
  let probing = false
  let silenceTimer: ReturnType<typeof setTimeout> | undefined
  let held = false

  function watchSilence(): void {
    clearTimeout(silenceTimer)
    if (!sendsEverySecond || held || state.value.phase === 'idle') return
    silenceTimer = setTimeout(() => dispatch({ type: 'silence' }), SILENCE_MS)
  }

  async function diagnose(): Promise<void> {
    if (probing) return
    probing = true
    const mine = generation
    let failure: unknown = null
    try {
      await getVersion()
    } catch (error) {
      failure = error
    }
    probing = false
    if (mine === generation) dispatch({ type: 'diagnosis', diagnosis: diagnoseFailure(failure) })
  }

  function dispatch(event: StreamEvent): void {
    if (event.type === 'start' || event.type === 'stop') generation++
    state.value = streamStep(state.value, event)
    if (event.type === 'open' || event.type === 'message') watchSilence()
    else if (event.type === 'close' || event.type === 'stop') clearTimeout(silenceTimer)
    if (event.type === 'close' && !event.opened) void diagnose()
  }

  function holdSilence(on: boolean): void {
    held = on
    if (on) clearTimeout(silenceTimer)
    else if (state.value.phase === 'open') watchSilence()
  }

  return { state, dispatch, holdSilence }
}
