// The overview's figures of one second are applied together, and none is held past the last
// message of its group, past the longest wait, or at all once its stream stopped.
import { describe, expect, it } from 'vitest'
import { TickGroup } from './tickGroup'

type Source = 'traffic' | 'memory' | 'connections'

function group() {
  let now = 0
  let timer: { at: number; run: () => void } | null = null
  const applied: string[] = []
  const ticks = new TickGroup<Source>(
    {
      now: () => now,
      setTimer: (run, ms) => (timer = { at: now + ms, run }),
      clearTimer: (t) => {
        if (t === timer) timer = null
      },
    },
    500,
    1500,
  )
  return {
    ticks,
    applied,
    // A message of `source` at `at` ms, carrying `figure`.
    message(at: number, source: Source, figure: string) {
      this.advance(at)
      ticks.add(source, () => applied.push(figure))
    },
    advance(to: number) {
      while (timer && timer.at <= to) {
        const due = timer
        timer = null
        now = due.at
        due.run()
      }
      now = to
    },
  }
}

describe('TickGroup', () => {
  it('applies at once when no page holds the figures, and groups them from the first second a page does', () => {
    const g = group()
    g.message(0, 'traffic', 't1')
    g.message(5, 'memory', 'm1')
    expect(g.applied).toEqual(['t1', 'm1'])
    g.ticks.hold(true)
    g.message(1000, 'traffic', 't2')
    expect(g.applied).toHaveLength(2)
    g.message(1004, 'memory', 'm2')
    expect(g.applied).toEqual(['t1', 'm1', 't2', 'm2'])
  })

  it('applies a second’s figures together once the last of them came, and never later', () => {
    const g = group()
    g.ticks.hold(true)
    // The first second: a source waits only for those heard from already, and at most the
    // longest wait.
    g.message(0, 'traffic', 't1')
    expect(g.applied).toEqual(['t1'])
    g.message(2, 'memory', 'm1')
    g.message(180, 'connections', 'c1')
    g.advance(501)
    expect(g.applied).toEqual(['t1'])
    g.advance(502)
    expect(g.applied).toEqual(['t1', 'm1', 'c1'])
    // The next second: nothing shows until the last source of the group has sent, then all of it.
    g.message(1000, 'traffic', 't2')
    g.message(1003, 'memory', 'm2')
    expect(g.applied).toHaveLength(3)
    g.message(1190, 'connections', 'c2')
    expect(g.applied.slice(3)).toEqual(['t2', 'm2', 'c2'])
    // A source that sends again before the others closes its group.
    g.message(2000, 'traffic', 't3')
    g.message(2300, 'traffic', 't4')
    expect(g.applied.slice(6)).toEqual(['t3'])
    g.advance(2799)
    expect(g.applied.slice(6)).toEqual(['t3'])
    g.advance(2800)
    expect(g.applied.slice(6)).toEqual(['t3', 't4'])
    // A source quiet for a while (the connections, since 1190) is no longer waited for.
    g.message(3000, 'memory', 'm5')
    expect(g.applied).toHaveLength(8)
    g.message(3010, 'traffic', 't5')
    expect(g.applied.slice(8)).toEqual(['m5', 't5'])
  })

  it('forgets the figures of a stopped stream and applies what waits when the page lets go', () => {
    const g = group()
    g.ticks.hold(true)
    g.message(0, 'traffic', 't1')
    g.message(0, 'connections', 'c1')
    g.message(1000, 'traffic', 't2')
    g.ticks.drop('traffic')
    g.message(1010, 'connections', 'c2')
    expect(g.applied).toEqual(['t1', 'c1', 'c2'])
    // The page lets go: what waits shows at once, and nothing waits any more.
    g.message(2000, 'memory', 'm3')
    expect(g.applied).toEqual(['t1', 'c1', 'c2'])
    g.ticks.hold(false)
    expect(g.applied).toEqual(['t1', 'c1', 'c2', 'm3'])
    g.message(2001, 'connections', 'c3')
    expect(g.applied).toEqual(['t1', 'c1', 'c2', 'm3', 'c3'])
    g.advance(5000)
    expect(g.applied).toHaveLength(5)
  })
})
