// A WebSocket stand-in for unit tests: records every socket the code opens and lets the test
// open, drop and feed it.
type Listener = (event: unknown) => void

export class FakeWebSocket {
  static CONNECTING = 0
  static OPEN = 1
  static CLOSING = 2
  static CLOSED = 3
  static all: FakeWebSocket[] = []

  readonly CONNECTING = 0
  readonly OPEN = 1
  readonly CLOSING = 2
  readonly CLOSED = 3
  readyState = 0
  binaryType = 'blob'
  readonly createdAt = Date.now()
  closedByClient = false
  private listeners = new Map<string, Set<Listener>>()

  constructor(readonly url: string) {
    FakeWebSocket.all.push(this)
  }

  addEventListener(type: string, listener: Listener): void {
    if (!this.listeners.has(type)) this.listeners.set(type, new Set())
    this.listeners.get(type)!.add(listener)
  }

  removeEventListener(type: string, listener: Listener): void {
    this.listeners.get(type)?.delete(listener)
  }

  private emit(type: string, event: object): void {
    for (const listener of [...(this.listeners.get(type) ?? [])]) listener({ type, ...event })
  }

  open(): void {
    this.readyState = 1
    this.emit('open', {})
  }

  drop(): void {
    this.readyState = 3
    this.emit('close', { code: 1006, reason: '', wasClean: false })
  }

  message(data: string): void {
    this.emit('message', { data })
  }

  close(): void {
    this.closedByClient = true
    this.readyState = 3
  }

  static live(path: string): FakeWebSocket[] {
    return FakeWebSocket.all.filter((s) => new URL(s.url).pathname === path && !s.closedByClient && s.readyState !== 3)
  }
}
