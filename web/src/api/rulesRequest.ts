// The page's side of the rule list's request in the worker. A failure is handed on as the plain
// failure value the core client also rejects with (lib/requestFailure.ts), so that the load's
// retry rule (lib/coreRetry.ts) and its texts (lib/requestError.ts) treat it as any other request
// to the core.
import { secretProblem, UnusableSecret } from '../lib/backendSecret'
import { NotCoreAnswer } from '../lib/coreAnswer'
import { storedAddressProblem } from '../lib/settingsForm'
import type { CoreRule } from '../lib/rules'
import { RulesReader, type PageMessage, type RulesMessage, type RulesRequest } from './rulesAnswer'
import { rulesWorker } from './rulesWorkerStart'

// As the core client's other requests.
export const RULES_TIMEOUT_MS = 15000

export interface Backend {
  url: string
  secret: string
}

export type OnPart = (rules: CoreRule[], done: boolean, total: number) => void

let ids = 0
// The worker reads only the newest request: an older one still waiting for parts ends there.
let endOlder = () => {}

interface Exchange {
  // Asks for the next part of the list.
  more(): void
  stop(): void
}
type Poster = (request: RulesRequest, onMessage: (message: RulesMessage) => void) => Exchange

// Sends the request to the worker and hands back its messages until `stop` is called.
const inWorker: Poster = (request, onMessage) => {
  const w = rulesWorker()
  const listener = (event: MessageEvent<RulesMessage>) => {
    if (event.data.id === request.id) onMessage(event.data)
  }
  w.addEventListener('message', listener)
  w.postMessage(request satisfies PageMessage)
  return {
    more: () => w.postMessage({ id: request.id, more: true } satisfies PageMessage),
    stop: () => w.removeEventListener('message', listener),
  }
}

const onThisThread: Poster = (request, onMessage) => {
  let stopped = false
  const reader = new RulesReader((message) => {
    if (!stopped) onMessage(message)
  })
  reader.receive(request)
  return { more: () => reader.receive({ id: request.id, more: true }), stop: () => (stopped = true) }
}

// Once the page has drawn a frame (or, where frames wait, such as in a hidden window, a little
// later), so that it takes in at most one part per frame.
function afterFrame(step: () => void): void {
  let done = false
  const once = () => {
    if (done) return
    done = true
    step()
  }
  const timer = setTimeout(once, 100)
  if (typeof requestAnimationFrame === 'function')
    requestAnimationFrame(() => {
      clearTimeout(timer)
      once()
    })
}

// Answers once the core has answered well and the first part is read, with the promise of the
// whole list read, or fails as the core client would. `onPart` receives the list read so far (a
// new array each time) and the length of the whole, until the whole list is in.
export function requestRules(backend: Backend, onPart: OnPart): Promise<{ whole: Promise<void> }> {
  // As the core client: an address the form would refuse, or a secret a header cannot carry,
  // fails with its reason, unsent.
  const addressProblem = storedAddressProblem(backend.url)
  if (addressProblem !== null) return Promise.reject(new Error(addressProblem))
  const problem = secretProblem(backend.secret)
  if (problem !== null) return Promise.reject(new UnusableSecret(problem))
  const request: RulesRequest = { id: ++ids, url: backend.url, secret: backend.secret, timeoutMs: RULES_TIMEOUT_MS }
  const post = typeof Worker === 'undefined' ? onThisThread : inWorker
  return new Promise((resolveAnswer, rejectAnswer) => {
    let finish = () => {}
    const whole = new Promise<void>((resolve) => (finish = resolve))
    let all: CoreRule[] = []
    endOlder()
    const exchange = post(request, (message) => {
      if ('failure' in message) {
        exchange.stop()
        rejectAnswer(message.failure)
      } else if ('foreign' in message) {
        exchange.stop()
        rejectAnswer(new NotCoreAnswer(message.foreign))
      } else if ('answered' in message) {
        // The answer counts as in with its first part, so that the page draws the end of the
        // load and the first rows in one frame.
      } else {
        resolveAnswer({ whole })
        all = message.from === 0 ? message.rules : all.concat(message.rules)
        onPart(all, message.done, message.total)
        if (message.done) {
          exchange.stop()
          finish()
        } else afterFrame(exchange.more)
      }
    })
    endOlder = () => {
      exchange.stop()
      rejectAnswer(new Error('a newer request took over'))
      finish()
    }
  })
}
