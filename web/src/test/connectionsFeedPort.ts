// The unit tests' environment has no workers: the connections feed runs on the test's thread.
// Use with `vi.mock('../api/connectionsFeedPort', () => import('../test/connectionsFeedPort'))`.
import { openSocketStream } from '../api/socketStream'
import type { FeedPort } from '../api/connectionsFeedPort'
import { ConnectionsFeed, type FeedAnswer } from '../lib/connectionsFeed'

export type { FeedPort }

export function openFeedPort(receive: (answer: FeedAnswer) => void): FeedPort {
  const feed = new ConnectionsFeed(receive, (address, onText, onSignal) => openSocketStream(address, onText, true, onSignal))
  return { post: (request) => feed.handle(request) }
}
