// The worker that carries the /connections stream: the socket, its parse and the snapshot diff
// stay here, and the page receives only what it draws (see connectionsFeed.ts).
import { openSocketStream } from './socketStream'
import { ConnectionsFeed, type FeedRequest } from '../lib/connectionsFeed'

const scope = self as unknown as {
  postMessage(message: unknown): void
  onmessage: ((event: MessageEvent<FeedRequest>) => void) | null
}
const feed = new ConnectionsFeed(
  (answer) => scope.postMessage(answer),
  // The core sends a snapshot every interval, so a silent socket is a dead one (socketStream.ts).
  (address, onText, onSignal) => openSocketStream(address, onText, true, onSignal, { sendsEverySecond: true }),
)
scope.onmessage = (event) => feed.handle(event.data)
