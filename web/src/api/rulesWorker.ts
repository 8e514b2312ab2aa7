// The worker that reads the core's rule list (rulesAnswer.ts) off the page's thread.
import { readRulesAnswer, type RulesMessage, type RulesRequest } from './rulesAnswer'

const scope = self as unknown as {
  postMessage(message: RulesMessage): void
  onmessage: ((event: MessageEvent<RulesRequest>) => void) | null
}

scope.onmessage = (event) => void readRulesAnswer(event.data, (message) => scope.postMessage(message))
