import { describe, expect, it } from 'vitest'
import { idleStream, streamStep, type StreamEvent, type StreamState } from './streamState'

const refused: StreamEvent = { type: 'diagnosis', diagnosis: { reason: 'refused', detail: 'Network Error' } }
const unauthorized: StreamEvent = { type: 'diagnosis', diagnosis: { reason: 'unauthorized', detail: 'Unauthorized' } }
const start: StreamEvent = { type: 'start' }
const open: StreamEvent = { type: 'open' }
const steady: StreamEvent = { type: 'steady' }
const message: StreamEvent = { type: 'message' }
const foreign: StreamEvent = { type: 'foreign', detail: '<html>' }
const drop: StreamEvent = { type: 'close', opened: true }
const failedOpen: StreamEvent = { type: 'close', opened: false }

const run = (events: StreamEvent[]): StreamState => events.reduce(streamStep, idleStream())
// Whether a connection is a reconnection matters only while connecting.
const shown = (s: StreamState) => [s.phase, s.reason, s.detail, s.phase === 'connecting' && s.again]

describe('streamStep', () => {
  it.each([
    ['a first opening', [start], ['connecting', null, '', false]],
    ['open before any message', [start, open], ['open', null, '', false]],
    ['the first message', [start, open, message], ['open', null, '', false]],
    ['refused at once', [start, failedOpen, refused], ['failing', 'refused', 'Network Error', false]],
    ['refused, and each later try fails alike', [start, failedOpen, refused, failedOpen], ['failing', 'refused', 'Network Error', false]],
    ['a wrong secret', [start, failedOpen, unauthorized], ['failing', 'unauthorized', 'Unauthorized', false]],
    ['refused, then the core answers', [start, failedOpen, refused, open, message], ['open', null, '', false]],
    ['a diagnosis after the socket opened meanwhile', [start, failedOpen, open, refused], ['open', null, '', false]],
    ['one drop of a steady stream', [start, open, steady, message, drop], ['connecting', null, '', true]],
    ['one drop, then back', [start, open, steady, drop, open, message], ['open', null, '', false]],
    ['two drops before steady', [start, open, drop, open, drop], ['failing', 'dropping', '', false]],
    ['dropping holds while reopened and sending', [start, open, drop, open, drop, open, message], ['failing', 'dropping', '', false]],
    ['dropping ends once a reopening stays up', [start, open, drop, open, drop, open, message, steady], ['open', null, '', false]],
    ['a drop after steady counts from one again', [start, open, drop, open, steady, drop], ['connecting', null, '', true]],
    ['a dropping stream that is then refused', [start, open, drop, open, drop, failedOpen, refused], ['failing', 'refused', 'Network Error', false]],
    ['another server first', [start, open, foreign], ['failing', 'notCore', '<html>', false]],
    ['another server that closes, again and again', [start, open, foreign, drop, open, drop, open], ['failing', 'notCore', '<html>', false]],
    ['a stray frame after the core spoke', [start, open, message, foreign], ['open', null, '', false]],
    ['the core after a foreign first frame', [start, open, foreign, message], ['open', null, '', false]],
    ['silence while open', [start, open, { type: 'silence' }], ['failing', 'silent', '', false]],
    ['silence ends with a message', [start, open, { type: 'silence' }, message], ['open', null, '', false]],
    ['silence while connecting changes nothing', [start, { type: 'silence' }], ['connecting', null, '', false]],
    // The socket closes a silent opening and opens another: silent until a message comes.
    ['silent across the reopening', [start, open, { type: 'silence' }, drop, open, steady], ['failing', 'silent', '', false]],
    ['a reopening after silence that speaks', [start, open, { type: 'silence' }, drop, open, message], ['open', null, '', false]],
    ['a first connection that fails is not said to be lost', [start, failedOpen], ['connecting', null, '', false]],
    ['no address', [start, { type: 'noAddress', detail: 'x' }, refused], ['failing', 'address', 'x', false]],
    ['a retry starts afresh', [start, failedOpen, refused, start], ['connecting', null, '', false]],
    ['stopped', [start, open, { type: 'stop' }, drop, refused], ['idle', null, '', false]],
  ] as [string, StreamEvent[], unknown[]][])('%s', (_what, events, expected) => {
    expect(shown(run(events))).toEqual(expected)
  })
})
