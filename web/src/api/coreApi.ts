// The client of the core's Clash-compatible HTTP API. The address and secret are read from the
// active backend (api/coreBackend.ts) at every request, so switching backends applies to the next request.
// axios loads with the first request, not with the page's first script: every request awaits the
// one client made then (coreClientReady).
import type { AxiosError, AxiosInstance, AxiosResponse, AxiosStatic } from 'axios'
import { checkSecret } from '../lib/backendSecret'
import { NotCoreAnswer, answerText, isForeignAnswer } from '../lib/coreAnswer'
import { networkFailure, type RequestFailure } from '../lib/requestFailure'
import { storedAddressProblem } from '../lib/settingsForm'
import { coreBackend } from './coreBackend'

// A failed request rejects with the plain failure value the rule list's worker also gives
// (lib/requestFailure.ts), with axios's own words kept as its message.
function failureOf(error: AxiosError): RequestFailure {
  const message = error.message ?? ''
  if (error.response) return { kind: 'status', status: error.response.status, body: error.response.data, message }
  if (error.code === 'ECONNABORTED' || error.code === 'ETIMEDOUT') return { kind: 'timeout', status: 0, body: '', message }
  return networkFailure(message)
}

function createCoreClient(axios: AxiosStatic): AxiosInstance {
  const client = axios.create({ timeout: 15000 })

  // An address the form would refuse, or a secret that a header cannot carry, fails every request
  // with its reason (lib/settingsForm.ts, lib/backendSecret.ts) before anything is sent.
  client.interceptors.request.use((request) => {
    const { url, secret } = coreBackend()
    const addressProblem = storedAddressProblem(url)
    if (addressProblem !== null) throw new Error(addressProblem)
    checkSecret(secret)
    request.baseURL = url
    if (secret !== '') request.headers.set('Authorization', `Bearer ${secret}`)
    return request
  })

  client.interceptors.response.use(undefined, (error: unknown) =>
    Promise.reject(axios.isAxiosError(error) ? failureOf(error) : error),
  )

  // An answer of another server is a failure too, though its status says success (lib/coreAnswer.ts).
  client.interceptors.response.use((response) => {
    const path = new URL(response.config.url ?? '', 'http://core').pathname
    if (!isForeignAnswer(response.config.method ?? 'get', path, response.data)) return response
    const type = String(response.headers['content-type'] ?? '').split(';')[0]
    throw new NotCoreAnswer(`HTTP ${response.status}${type ? ` (${type})` : ''}: ${answerText(response.data)}`)
  })
  return client
}

let coreClient: Promise<AxiosInstance> | null = null

// The one client, made when axios has loaded. A load that failed (the page's files changed under
// it, say) fails the requests waiting on it, and the next request tries the load again.
export function coreClientReady(): Promise<AxiosInstance> {
  coreClient ??= import('axios').then(
    ({ default: axios }) => createCoreClient(axios),
    (error: unknown) => {
      coreClient = null
      throw error
    },
  )
  return coreClient
}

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

export const getVersion = async (): Promise<AxiosResponse> => (await coreClientReady()).get('/version')
export const getProxies = async (): Promise<AxiosResponse> => (await coreClientReady()).get('/proxies')
export const selectProxy = async (group: string, name: string): Promise<AxiosResponse> =>
  (await coreClientReady()).put(`/proxies/${seg(group)}`, { name })
export const getProxyDelay = async (name: string, url: string, timeout: number): Promise<AxiosResponse> =>
  (await coreClientReady()).get(`/proxies/${seg(name)}/delay`, { params: { url, timeout } })
export const deleteConnections = async (): Promise<AxiosResponse> => (await coreClientReady()).delete('/connections')
// The id goes in as it is: the core's ids are plain UUIDs.
export const deleteConnection = async (id: string): Promise<AxiosResponse> => (await coreClientReady()).delete(`/connections/${id}`)
export const getConfigs = async (): Promise<AxiosResponse> => (await coreClientReady()).get('/configs')
export const patchConfigs = async (patch: Record<string, unknown>): Promise<AxiosResponse> =>
  (await coreClientReady()).patch('/configs', patch)
export const getProxyProviders = async (): Promise<AxiosResponse> => (await coreClientReady()).get('/providers/proxies')
export const updateProxyProvider = async (name: string): Promise<AxiosResponse> =>
  (await coreClientReady()).put(`/providers/proxies/${seg(name)}`, undefined, { timeout: 120000 })
export const healthcheckProxyProvider = async (name: string): Promise<AxiosResponse> =>
  (await coreClientReady()).get(`/providers/proxies/${seg(name)}/healthcheck`, { timeout: 30000 })
export const getRuleProviders = async (): Promise<AxiosResponse> => (await coreClientReady()).get('/providers/rules')
export const updateRuleProvider = async (name: string): Promise<AxiosResponse> =>
  (await coreClientReady()).put(`/providers/rules/${seg(name)}`, undefined, { timeout: 120000 })
