// A core API that answers a few fixed paths at once and holds every other request until the test
// answers it, so a test can decide the order in which overlapping calls end.
import { AxiosError, type AxiosInstance, type AxiosResponse, type InternalAxiosRequestConfig } from 'axios'

export interface Answer {
  status?: number
  data?: unknown
}

export interface HeldRequest {
  method: string
  path: string
  params?: Record<string, unknown>
  answer(answer?: Answer): void
  // No answer at all: the connection failed (the core stopped or restarted meanwhile).
  fail(): void
}

export interface HeldCore {
  // Every request in the order it was made, the ones answered at once included.
  requests: HeldRequest[]
  // The requests still waiting for an answer.
  held(): HeldRequest[]
}

function reply(config: InternalAxiosRequestConfig, answer: Answer): AxiosResponse {
  const response = { data: answer.data ?? null, status: answer.status ?? 200, statusText: '', headers: {}, config }
  if (response.status >= 400) throw new AxiosError('failed', 'ERR_BAD_RESPONSE', config, null, response)
  return response
}

export function holdCoreRequests(client: AxiosInstance, fixed: (path: string) => Answer | undefined): HeldCore {
  const requests: HeldRequest[] = []
  const waiting = new Set<HeldRequest>()
  client.defaults.adapter = (config) =>
    new Promise((resolve, reject) => {
      const path = String(config.url)
      const request: HeldRequest = {
        method: String(config.method).toUpperCase(),
        path,
        params: config.params,
        answer(answer = {}) {
          waiting.delete(request)
          try {
            resolve(reply(config, answer))
          } catch (error) {
            reject(error)
          }
        },
        fail() {
          waiting.delete(request)
          reject(new AxiosError('Network Error', 'ERR_NETWORK', config))
        },
      }
      requests.push(request)
      const now = fixed(path)
      if (now) request.answer(now)
      else waiting.add(request)
    })
  return { requests, held: () => [...waiting] }
}
