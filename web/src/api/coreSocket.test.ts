import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { FakeWebSocket } from '../test/fakeWebSocket'
import { useSettings } from '../stores/settings'
import { resetSettings } from '../test/settings'
import { setTransport } from './transport'
import { coreSocketAddress, coreSocketUrl, openCoreSocket, tryOpenCoreSocket } from './coreSocket'
import { SILENCE_MS } from './socketStream'

beforeEach(() => {
  vi.useFakeTimers()
  vi.stubGlobal('WebSocket', FakeWebSocket)
  FakeWebSocket.all = []
  localStorage.clear()
  resetSettings()
  setTransport(async () => null)
})

afterEach(() => {
  vi.useRealTimers()
  vi.unstubAllGlobals()
})

describe('coreSocketUrl', () => {
  it.each([
    ['https://10.0.0.1:9443', 'sec', '/logs', { level: 'info' }, 'wss://10.0.0.1:9443/logs?token=sec&level=info'],
    ['http://127.0.0.1:9090/base/', '', '/traffic', {}, 'ws://127.0.0.1:9090/traffic'],
    ['http://h:1', 'a&b c', '/memory', { token: 'override' }, 'ws://h:1/memory?token=override'],
    ['http://h:1', 'a&b c', '/memory', {}, 'ws://h:1/memory?token=a%26b+c'],
  ])('%s %s', (api, secret, path, extra, expected) => {
    expect(coreSocketUrl(api, secret, path, extra)).toBe(expected)
  })

  it.each(['ftp://h:9090', 'file:///tmp/x', 'not an address', 'ws://h:9090', 'localhost:9090', 'http://u:p@h:1'])('refuses %s', (api) => {
    expect(() => coreSocketUrl(api, '', '/traffic')).toThrow()
  })

  it('opens nothing for an active backend whose address does not parse', async () => {
    useSettings().setSingleClashApi('ftp://h:9090', '')
    expect(coreSocketAddress('/connections')).toBeNull()
    expect(tryOpenCoreSocket('/traffic', () => {})).toBeNull()
    await vi.advanceTimersByTimeAsync(0)
    expect(FakeWebSocket.all).toHaveLength(0)
    useSettings().setSingleClashApi('http://h:1', 'k')
    expect(coreSocketAddress('/connections')).toBe('ws://h:1/connections?token=k')
  })
})

// Timers run on whole milliseconds, so 5062.5 ms fires at 5062.
async function expectNextAttemptAfter(exact: number): Promise<FakeWebSocket> {
  const delay = Math.floor(exact)
  const count = FakeWebSocket.all.length
  await vi.advanceTimersByTimeAsync(delay - 1)
  expect(FakeWebSocket.all.length, `no attempt before ${delay} ms`).toBe(count)
  await vi.advanceTimersByTimeAsync(1)
  // The attempt is made on promises that the last timer settled: let them run out.
  await vi.advanceTimersByTimeAsync(0)
  expect(FakeWebSocket.all.length, `an attempt at ${delay} ms`).toBe(count + 1)
  return FakeWebSocket.all.at(-1)!
}

describe('openCoreSocket', () => {
  it('connects at once, then backs off 1000 x 1.5^(n-1) up to 10 s', async () => {
    useSettings().setSingleClashApi('http://127.0.0.1:9090', 's')
    const socket = openCoreSocket('/traffic', () => {})
    await vi.advanceTimersByTimeAsync(0)
    expect(FakeWebSocket.all).toHaveLength(1)
    expect(FakeWebSocket.all[0].url).toBe('ws://127.0.0.1:9090/traffic?token=s')
    for (const delay of [1000, 1500, 2250, 3375, 5062.5, 7593.75, 10000, 10000]) {
      FakeWebSocket.all.at(-1)!.drop()
      await expectNextAttemptAfter(delay)
    }
    socket.close()
    FakeWebSocket.all.at(-1)!.drop()
    await vi.advanceTimersByTimeAsync(60000)
    expect(FakeWebSocket.all).toHaveLength(9)
  })

  it('fails an attempt not open within 4 s and resets the count after 5 s up', async () => {
    const socket = openCoreSocket('/memory', () => {})
    await vi.advanceTimersByTimeAsync(0)
    const first = FakeWebSocket.all[0]
    await vi.advanceTimersByTimeAsync(3999)
    expect(first.closedByClient).toBe(false)
    await vi.advanceTimersByTimeAsync(1)
    expect(first.closedByClient).toBe(true)
    const second = await expectNextAttemptAfter(1000)
    second.drop()
    const third = await expectNextAttemptAfter(1500)
    // Up for just under 5 s: the drop still counts.
    third.open()
    await vi.advanceTimersByTimeAsync(4999)
    third.drop()
    const fourth = await expectNextAttemptAfter(2250)
    // Up for 5 s (and speaking, as /memory does every second): accepted, so the next drop
    // starts the schedule again.
    fourth.open()
    await vi.advanceTimersByTimeAsync(4000)
    fourth.message('{"inuse":1,"oslimit":0}')
    await vi.advanceTimersByTimeAsync(1000)
    fourth.drop()
    await expectNextAttemptAfter(1000)
    socket.close()
  })

  it('delivers only the last message of a burst 100 ms after it, and drops non-JSON', async () => {
    const seen: unknown[] = []
    const socket = openCoreSocket('/traffic', (v) => seen.push(v))
    await vi.advanceTimersByTimeAsync(0)
    const ws = FakeWebSocket.all[0]
    ws.open()
    ws.message('{"up":1,"down":0}')
    await vi.advanceTimersByTimeAsync(60)
    ws.message('{"up":2,"down":0}')
    await vi.advanceTimersByTimeAsync(99)
    expect(seen).toEqual([])
    await vi.advanceTimersByTimeAsync(1)
    expect(seen).toEqual([{ up: 2, down: 0 }])
    ws.message('{"up":3,"down":0}')
    ws.message('not json')
    await vi.advanceTimersByTimeAsync(200)
    expect(seen).toEqual([{ up: 2, down: 0 }])
    socket.close()
  })

  it('without debounce delivers every message in order and survives a failing handler', async () => {
    const seen: unknown[] = []
    const socket = openCoreSocket(
      '/logs',
      (v) => {
        seen.push(v)
        if ((v as { payload: string }).payload === '1') throw new Error('handler broke')
      },
      { level: 'debug' },
      false,
    )
    await vi.advanceTimersByTimeAsync(0)
    const ws = FakeWebSocket.all[0]
    expect(new URL(ws.url).searchParams.get('level')).toBe('debug')
    ws.open()
    const line = (n: number) => ({ type: 'info', payload: String(n) })
    for (const m of [line(1), '{oops', line(2), line(3)]) ws.message(typeof m === 'string' ? m : JSON.stringify(m))
    expect(seen).toEqual([line(1), line(2), line(3)])
    socket.close()
  })

  it('tells each opening, an opening that stayed up, each close, and messages not of the core', async () => {
    const signals: unknown[] = []
    const socket = openCoreSocket('/traffic', () => {}, {}, false, (s) => signals.push(s))
    await vi.advanceTimersByTimeAsync(0)
    FakeWebSocket.all[0].drop()
    const second = await expectNextAttemptAfter(1000)
    second.open()
    second.message('<html>\n<body>router</body></html>')
    second.message('{"status":"ok"}')
    second.message('{"up":1,"down":2}')
    await vi.advanceTimersByTimeAsync(3000)
    second.message('{"up":1,"down":2}')
    await vi.advanceTimersByTimeAsync(2000)
    second.drop()
    expect(signals).toEqual([
      { type: 'close', opened: false },
      { type: 'open' },
      { type: 'foreign', detail: '<html> <body>router</body></html>' },
      { type: 'foreign', detail: '{"status":"ok"}' },
      { type: 'message' },
      { type: 'message' },
      { type: 'steady' },
      { type: 'close', opened: true },
    ])
    // Closed by its owner: nothing more, not even the close.
    socket.close()
    await vi.advanceTimersByTimeAsync(60000)
    expect(signals).toHaveLength(8)
  })

  it('closes a ticking stream silent for 5 s and opens another; /logs may be silent', async () => {
    const signals: unknown[] = []
    const socket = openCoreSocket('/traffic', () => {}, {}, false, (s) => signals.push(s))
    const logs = openCoreSocket('/logs', () => {}, {}, false)
    await vi.advanceTimersByTimeAsync(0)
    const [first, logSocket] = FakeWebSocket.all
    first.open()
    logSocket.open()
    first.message('{"up":1,"down":2}')
    await vi.advanceTimersByTimeAsync(4999)
    expect(FakeWebSocket.all).toHaveLength(2)
    await vi.advanceTimersByTimeAsync(1)
    expect(first.closedByClient).toBe(true)
    expect(signals.slice(-2)).toEqual([{ type: 'silence' }, { type: 'close', opened: true }])
    await expectNextAttemptAfter(1000)
    // A reopening as silent as the first is closed in turn: never a socket kept.
    FakeWebSocket.all[2].open()
    await vi.advanceTimersByTimeAsync(5000)
    expect(FakeWebSocket.all[2].closedByClient).toBe(true)
    expect(logSocket.closedByClient).toBe(false)
    // Closed by its owner while a reopening waits: none comes.
    socket.close()
    logs.close()
    await vi.advanceTimersByTimeAsync(60000)
    expect(FakeWebSocket.all).toHaveLength(3)
  })

  // How each opening of a ticking stream ends, and the waits before the tries that follow: a
  // stream that keeps going silent backs off as one that keeps dropping does, and messages
  // start the schedule again.
  type Ending = 'drop' | 'silence' | 'data, then silence'
  it.each<[string, Ending[], number[]]>([
    ['drops', ['drop', 'drop', 'drop', 'drop'], [1000, 1500, 2250, 3375]],
    ['silences', ['silence', 'silence', 'silence', 'silence', 'silence', 'silence', 'silence', 'silence'], [1000, 1500, 2250, 3375, 5062.5, 7593.75, 10000, 10000]],
    ['silence after data resumes', ['silence', 'silence', 'silence', 'data, then silence', 'silence'], [1000, 1500, 2250, 1000, 1500]],
  ])('backs off after %s', async (_name, endings, waits) => {
    const socket = openCoreSocket('/connections', () => {})
    await vi.advanceTimersByTimeAsync(0)
    for (const [i, ending] of endings.entries()) {
      const ws = FakeWebSocket.all.at(-1)!
      ws.open()
      if (ending === 'drop') {
        ws.drop()
      } else {
        if (ending === 'data, then silence') {
          for (let s = 0; s < 8; s++) {
            await vi.advanceTimersByTimeAsync(1000)
            ws.message('{"downloadTotal":0,"uploadTotal":0,"connections":[]}')
          }
        }
        await vi.advanceTimersByTimeAsync(SILENCE_MS - 1)
        expect(ws.closedByClient, `opening ${i + 1} kept until its silence`).toBe(false)
        await vi.advanceTimersByTimeAsync(1)
        expect(ws.closedByClient, `opening ${i + 1} closed for its silence`).toBe(true)
      }
      await expectNextAttemptAfter(waits[i])
    }
    socket.close()
  })
})
