// The client of the core's Clash-compatible HTTP API. The address and secret are read from the
// active backend (api/coreBackend.ts) at every request, so switching backends applies to the next request.
import axios, { type AxiosError, type AxiosResponse } from 'axios'
import { checkSecret } from '../lib/backendSecret'
import { NotCoreAnswer, answerText, isForeignAnswer } from '../lib/coreAnswer'
import { networkFailure, type RequestFailure } from '../lib/requestFailure'
import { storedAddressProblem } from '../lib/settingsForm'
import { coreBackend } from './coreBackend'

export const coreClient = axios.create({ timeout: 15000 })

// An address the form would refuse, or a secret that a header cannot carry, fails every request
// with its reason (lib/settingsForm.ts, lib/backendSecret.ts) before anything is sent.
coreClient.interceptors.request.use((request) => {
  const { url, secret } = coreBackend()
  const addressProblem = storedAddressProblem(url)
  if (addressProblem !== null) throw new Error(addressProblem)
  checkSecret(secret)
  request.baseURL = url
  if (secret !== '') request.headers.set('Authorization', `Bearer ${secret}`)
  return request
})

// A failed request rejects with the plain failure value the rule list's worker also gives
// (lib/requestFailure.ts), with axios's own words kept as its message.
function failureOf(error: AxiosError): RequestFailure {
  const message = error.message ?? ''
  if (error.response) return { kind: 'status', status: error.response.status, body: error.response.data, message }
  if (error.code === 'ECONNABORTED' || error.code === 'ETIMEDOUT') return { kind: 'timeout', status: 0, body: '', message }
  return networkFailure(message)
}

coreClient.interceptors.response.use(undefined, (error: unknown) =>
  Promise.reject(axios.isAxiosError(error) ? failureOf(error) : error),
)

// An answer of another server is a failure too, though its status says success (lib/coreAnswer.ts).
coreClient.interceptors.response.use((response) => {
  const path = new URL(response.config.url ?? '', 'http://core').pathname
  if (!isForeignAnswer(response.config.method ?? 'get', path, response.data)) return response
  const type = String(response.headers['content-type'] ?? '').split(';')[0]
  throw new NotCoreAnswer(`HTTP ${response.status}${type ? ` (${type})` : ''}: ${answerText(response.data)}`)
})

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

export const getVersion = (): Promise<AxiosResponse> => coreClient.get('/version')
export const getProxies = (): Promise<AxiosResponse> => coreClient.get('/proxies')
export const selectProxy = async (group: string, name: string): Promise<AxiosResponse> =>
  coreClient.put(`/proxies/${seg(group)}`, { name })
export const getProxyDelay = async (name: string, url: string, timeout: number): Promise<AxiosResponse> =>
  coreClient.get(`/proxies/${seg(name)}/delay`, { params: { url, timeout } })
export const deleteConnections = (): Promise<AxiosResponse> => coreClient.delete('/connections')
// The id goes in as it is: the core's ids are plain UUIDs.
export const deleteConnection = (id: string): Promise<AxiosResponse> => coreClient.delete(`/connections/${id}`)
export const getConfigs = (): Promise<AxiosResponse> => coreClient.get('/configs')
export const patchConfigs = (patch: Record<string, unknown>): Promise<AxiosResponse> =>
  coreClient.patch('/configs', patch)
export const getProxyProviders = (): Promise<AxiosResponse> => coreClient.get('/providers/proxies')
export const updateProxyProvider = async (name: string): Promise<AxiosResponse> =>
  coreClient.put(`/providers/proxies/${seg(name)}`, undefined, { timeout: 120000 })
export const healthcheckProxyProvider = async (name: string): Promise<AxiosResponse> =>
  coreClient.get(`/providers/proxies/${seg(name)}/healthcheck`, { timeout: 30000 })
export const getRuleProviders = (): Promise<AxiosResponse> => coreClient.get('/providers/rules')
export const updateRuleProvider = async (name: string): Promise<AxiosResponse> =>
  coreClient.put(`/providers/rules/${seg(name)}`, undefined, { timeout: 120000 })
