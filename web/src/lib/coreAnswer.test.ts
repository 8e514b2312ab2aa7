import { describe, expect, it } from 'vitest'
import { NotCoreAnswer, answerText, diagnoseFailure, isForeignAnswer, isStreamMessage } from './coreAnswer'
import { networkFailure, type RequestFailure } from './requestFailure'

const HTML = '<!doctype html>\n<html><head><title>Router</title></head><body>Welcome</body></html>'

describe('isForeignAnswer', () => {
  it.each([
    ['GET', '/proxies', { proxies: { GLOBAL: {} } }, false],
    ['GET', '/proxies', HTML, true],
    ['GET', '/proxies', { status: 'ok' }, true],
    ['GET', '/proxies', '', true],
    ['GET', '/proxies/%E8%8A%82%E7%82%B9', { name: '节点', type: 'Selector' }, false],
    ['GET', '/proxies/hk/delay', { delay: 88 }, false],
    ['GET', '/proxies/hk/delay', { hello: 'clash' }, true],
    ['GET', '/rules', { rules: null }, false],
    ['GET', '/rules', { rules: [] }, false],
    ['GET', '/rules', [], true],
    ['GET', '/configs', { mode: 'Rule', 'log-level': 'info' }, false],
    ['GET', '/configs', { 'log-level': 'info' }, true],
    ['GET', '/providers/rules', { providers: [] }, false],
    ['GET', '/providers/proxies', { data: {} }, true],
    ['GET', '/version', { version: 'sing-box 1.13.2' }, false],
    ['GET', '/version', 'nginx', true],
    ['GET', '/group/proxy/delay', { hk: 88 }, false],
    ['PUT', '/proxies/proxy', '', false],
    ['PATCH', '/configs', '', false],
    ['DELETE', '/connections', '', false],
    ['DELETE', '/connections', HTML, true],
    ['POST', '/upgrade/ui', { status: 'ok' }, false],
  ] as const)('%s %s %j', (method, path, data, foreign) => {
    expect(isForeignAnswer(method, path, data)).toBe(foreign)
  })
})

describe('isStreamMessage', () => {
  it.each([
    ['/traffic', { up: 1, down: 2 }, true],
    ['/traffic', { up: '1', down: 2 }, false],
    ['/traffic', [1, 2], false],
    ['/memory', { inuse: 0, oslimit: 0 }, true],
    ['/memory', { used: 5 }, false],
    ['/connections', { connections: [], downloadTotal: 0, uploadTotal: 0 }, true],
    ['/connections', { connections: null }, false],
    ['/logs', { type: 'info', payload: 'router: started' }, true],
    ['/logs', { type: 'info', payload: { nested: true } }, true],
    ['/logs', { level: 'info', msg: 'started' }, false],
    ['/logs', 'started', false],
  ] as const)('%s %j', (path, message, core) => {
    expect(isStreamMessage(path, message)).toBe(core)
  })
})

describe('answerText', () => {
  it('gives the answer on one line, cut after 200 characters', () => {
    expect(answerText(HTML)).toBe('<!doctype html> <html><head><title>Router</title></head><body>Welcome</body></html>')
    expect(answerText({ status: 'ok' })).toBe('{"status":"ok"}')
    const long = answerText('x'.repeat(500))
    expect(long).toHaveLength(201)
    expect(long.endsWith('…')).toBe(true)
  })
})

const failed = (status: number | null, body: unknown = ''): RequestFailure =>
  status === null ? networkFailure() : { kind: 'status', status, body, message: `Request failed with status code ${status}` }

describe('diagnoseFailure', () => {
  it.each([
    ['no answer', failed(null), { reason: 'refused', detail: 'Network Error' }],
    ['no answer in time', { ...networkFailure('timeout of 15000ms exceeded'), kind: 'timeout' }, { reason: 'refused', detail: 'timeout of 15000ms exceeded' }],
    ['a wrong secret', failed(401, { message: 'Unauthorized' }), { reason: 'unauthorized', detail: 'HTTP 401: Unauthorized' }],
    ['forbidden as text', failed(403, 'forbidden\n'), { reason: 'unauthorized', detail: 'HTTP 403: forbidden' }],
    ['a page that is not there', failed(404, '404 page not found\n'), { reason: 'notCore', detail: 'HTTP 404: 404 page not found' }],
    ['a bad gateway', failed(502, HTML), { reason: 'notCore', detail: `HTTP 502: ${answerText(HTML)}` }],
    ['another server answering 200', new NotCoreAnswer('HTTP 200: nginx'), { reason: 'notCore', detail: 'HTTP 200: nginx' }],
    ['the API answered', null, { reason: 'noStream', detail: '' }],
  ])('%s', (_what, error, diagnosis) => {
    expect(diagnoseFailure(error)).toEqual(diagnosis)
  })
})
