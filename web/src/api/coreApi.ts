// The client of the core's Clash-compatible HTTP API. The address and secret are read from the
// active backend (api/coreBackend.ts) at every request, so switching backends applies to the next request.
// A thin layer over fetch, as the rule list's worker asks the core (api/rulesAnswer.ts): both
// fail with the same plain value (lib/requestFailure.ts).
import { checkSecret } from '../lib/backendSecret'
import { NotCoreAnswer, answerText, isForeignAnswer } from '../lib/coreAnswer'
import { networkFailure, statusFailure, timeoutFailure } from '../lib/requestFailure'
import { storedAddressProblem } from '../lib/settingsForm'
import { coreBackend } from './coreBackend'

export const DEFAULT_TIMEOUT_MS = 15000

// An answer of the core: its status and its body, read as JSON where it is JSON, else the text
// (empty for no body).
export interface CoreResponse {
  status: number
  data: unknown
}

export interface CoreRequest {
  method: 'GET' | 'PUT' | 'PATCH' | 'DELETE'
  // The path under the backend's address, with its query.
  path: string
  // Sent as JSON when given.
  body?: unknown
  timeoutMs: number
}

// What sends a request: fetch in the page, a stand-in in tests (setCoreFetch).
export type CoreFetch = (url: string, init: RequestInit) => Promise<Response>

let fetchImpl: CoreFetch | null = null

export function setCoreFetch(impl: CoreFetch | null): void {
  fetchImpl = impl
}

function readBody(text: string): unknown {
  try {
    return JSON.parse(text)
  } catch {
    return text
  }
}

export async function coreRequest(request: CoreRequest): Promise<CoreResponse> {
  const { url, secret } = coreBackend()
  // An address the form would refuse, or a secret that a header cannot carry, fails every request
  // with its reason (lib/settingsForm.ts, lib/backendSecret.ts) before anything is sent.
  const addressProblem = storedAddressProblem(url)
  if (addressProblem !== null) throw new Error(addressProblem)
  checkSecret(secret)
  const headers: Record<string, string> = {}
  if (secret !== '') headers.Authorization = `Bearer ${secret}`
  let body: string | undefined
  if (request.body !== undefined) {
    headers['Content-Type'] = 'application/json'
    body = JSON.stringify(request.body)
  }
  const abort = new AbortController()
  const timer = setTimeout(() => abort.abort(), request.timeoutMs)
  let response: Response
  let text: string
  try {
    const send = fetchImpl ?? ((address: string, init: RequestInit) => fetch(address, init))
    response = await send(`${url.replace(/\/+$/, '')}${request.path}`, {
      method: request.method,
      headers,
      body,
      signal: abort.signal,
    })
    text = await response.text()
  } catch {
    throw abort.signal.aborted ? timeoutFailure(request.timeoutMs) : networkFailure()
  } finally {
    clearTimeout(timer)
  }
  if (response.status < 200 || response.status > 299) throw statusFailure(response.status, text)
  const data = readBody(text)
  // An answer of another server is a failure too, though its status says success (lib/coreAnswer.ts).
  if (isForeignAnswer(request.method, request.path.split('?')[0], data)) {
    const type = (response.headers.get('content-type') ?? '').split(';')[0]
    throw new NotCoreAnswer(`HTTP ${response.status}${type ? ` (${type})` : ''}: ${answerText(data)}`)
  }
  return { status: response.status, data }
}

const get = (path: string, timeoutMs = DEFAULT_TIMEOUT_MS) => coreRequest({ method: 'GET', path, timeoutMs })

// A name as one path segment. A browser folds the segments "." and ".." away even when they are
// percent-encoded ("%2E%2E" as well), so no address can carry such a name to the core: the
// request for one would reach another path ("/proxies/../delay" is "/delay") and is refused. The
// endpoints that take a name are async, so that a refusal rejects like a failed request.
export class NameNotInPath extends Error {
  constructor(name: string) {
    super(`名称「${name}」无法写入核心 API 的请求路径，未向核心发送请求`)
    this.name = 'NameNotInPath'
  }
}

function seg(name: string): string {
  if (name === '.' || name === '..') throw new NameNotInPath(name)
  return encodeURIComponent(name)
}

export const getVersion = (): Promise<CoreResponse> => get('/version')
export const getProxies = (): Promise<CoreResponse> => get('/proxies')
export const selectProxy = async (group: string, name: string): Promise<CoreResponse> =>
  coreRequest({ method: 'PUT', path: `/proxies/${seg(group)}`, body: { name }, timeoutMs: DEFAULT_TIMEOUT_MS })
export const getProxyDelay = async (name: string, url: string, timeout: number): Promise<CoreResponse> =>
  get(`/proxies/${seg(name)}/delay?${new URLSearchParams({ url, timeout: String(timeout) })}`)
export const deleteConnections = (): Promise<CoreResponse> =>
  coreRequest({ method: 'DELETE', path: '/connections', timeoutMs: DEFAULT_TIMEOUT_MS })
// The id goes in as it is: the core's ids are plain UUIDs.
export const deleteConnection = (id: string): Promise<CoreResponse> =>
  coreRequest({ method: 'DELETE', path: `/connections/${id}`, timeoutMs: DEFAULT_TIMEOUT_MS })
export const getConfigs = (): Promise<CoreResponse> => get('/configs')
export const patchConfigs = (patch: Record<string, unknown>): Promise<CoreResponse> =>
  coreRequest({ method: 'PATCH', path: '/configs', body: patch, timeoutMs: DEFAULT_TIMEOUT_MS })
export const getProxyProviders = (): Promise<CoreResponse> => get('/providers/proxies')
export const updateProxyProvider = async (name: string): Promise<CoreResponse> =>
  coreRequest({ method: 'PUT', path: `/providers/proxies/${seg(name)}`, timeoutMs: 120000 })
export const healthcheckProxyProvider = async (name: string): Promise<CoreResponse> =>
  get(`/providers/proxies/${seg(name)}/healthcheck`, 30000)
export const getRuleProviders = (): Promise<CoreResponse> => get('/providers/rules')
export const updateRuleProvider = async (name: string): Promise<CoreResponse> =>
  coreRequest({ method: 'PUT', path: `/providers/rules/${seg(name)}`, timeoutMs: 120000 })
