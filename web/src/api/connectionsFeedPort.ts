// The page's end of the connections feed: a module worker that carries the /connections stream
// (api/connectionsWorker.ts) and answers with what the page draws.
import type { FeedAnswer, FeedRequest } from '../lib/connectionsFeed'

export interface FeedPort {
  post(request: FeedRequest): void
}

export function openFeedPort(receive: (answer: FeedAnswer) => void): FeedPort {
  const worker = new Worker(new URL('./connectionsWorker.ts', import.meta.url), { type: 'module' })
  worker.onmessage = (event: MessageEvent<FeedAnswer>) => receive(event.data)
  return { post: (request) => worker.postMessage(request) }
}
