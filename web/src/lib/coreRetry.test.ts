import { describe, expect, it } from 'vitest'
import { failureKind, retryDelay, RETRY_LIMIT_MS, type FailureKind } from './coreRetry'
import { networkFailure, statusFailure, timeoutFailure } from './requestFailure'

describe('failureKind', () => {
  it.each<[string, unknown, FailureKind]>([
    ['an answer with a status', statusFailure(503, '{"message":"x"}'), 503],
    ['no answer (refused)', networkFailure(), 'none'],
    ['no answer (time-out)', timeoutFailure(15000), 'none'],
    ['a failure that is not a request', new TypeError('bad'), 'other'],
  ])('%s', (_, error, kind) => expect(failureKind(error)).toBe(kind))
})

describe('retryDelay', () => {
  it.each<[string, number, number, FailureKind, string, number | null]>([
    ['refused while running: the first wait', 0, 0, 'none', 'running', 500],
    ['the waits grow', 3, 3500, 'none', 'running', 3000],
    ['the last wait repeats', 12, 40_000, 503, 'running', 5000],
    ['a 500 is waited for', 0, 0, 500, 'running', 500],
    ['429 and 408 are waited for', 1, 500, 429, 'running', 1000],
    ['a 401 will not change by waiting', 0, 0, 401, 'running', null],
    ['a 404 will not change by waiting', 0, 0, 404, 'running', null],
    ['a failure of the page itself', 0, 0, 'other', 'running', null],
    ['the core stopped', 2, 1500, 'none', 'stopped', null],
    ['the core state is not known', 0, 0, 'none', 'unknown', null],
    ['the core is starting', 0, 0, 'none', 'starting', null],
    ['a wait that ends just at the bound', 30, RETRY_LIMIT_MS - 5000, 'none', 'running', 5000],
    ['a wait past the bound', 30, RETRY_LIMIT_MS - 4999, 'none', 'running', null],
  ])('%s', (_, retry, elapsed, kind, state, expected) => {
    expect(retryDelay(retry, elapsed, kind, state)).toBe(expected)
  })
})
