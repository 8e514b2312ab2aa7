// The worker that reads the core's rule list (rulesAnswer.ts) off the page's thread.
import { RulesReader, type PageMessage, type RulesMessage } from './rulesAnswer'

const scope = self as unknown as {
  postMessage(message: RulesMessage): void
  onmessage: ((event: MessageEvent<PageMessage>) => void) | null
}

const reader = new RulesReader((message) => scope.postMessage(message))
scope.onmessage = (event) => reader.receive(event.data)
