// What the settings page computes on its own: backend addresses split into form fields and put
// together again, the self-proxy port, and the proxy-mode list the core answers.

export interface BackendForm {
  name: string
  protocol: 'http' | 'https'
  host: string
  port: string
  secret: string
  // The part after the host (a path) that the form has no field for; put back when saving.
  rest: string
  // The whole stored address when it could not be split; saved back unchanged while the host
  // field still holds it.
  verbatim: string
}

export function emptyBackendForm(): BackendForm {
  return { name: '', protocol: 'http', host: '', port: '', secret: '', rest: '', verbatim: '' }
}

// Splits an address as a URL: scheme, host (an IPv6 host keeps its brackets), port and path.
// Anything that is not a plain http or https address without user, query or fragment goes into
// the host field whole.
export function splitBackendAddress(address: string): Pick<BackendForm, 'protocol' | 'host' | 'port' | 'rest' | 'verbatim'> {
  const whole = { protocol: 'http' as const, host: address, port: '', rest: '', verbatim: address }
  let url: URL
  try {
    url = new URL(address.trim())
  } catch {
    return whole
  }
  if (url.protocol !== 'http:' && url.protocol !== 'https:') return whole
  if (url.hostname === '' || url.username !== '' || url.password !== '' || url.search !== '' || url.hash !== '') return whole
  return {
    protocol: url.protocol === 'https:' ? 'https' : 'http',
    host: url.hostname,
    port: url.port,
    rest: url.pathname === '/' ? '' : url.pathname,
    verbatim: '',
  }
}

export function backendFormFrom(api: { name: string; url: string; secret: string } | undefined): BackendForm {
  if (!api) return emptyBackendForm()
  return { ...emptyBackendForm(), name: api.name, secret: api.secret, ...splitBackendAddress(api.url) }
}

// The address a form stands for, or null when the host is blank. A host that already carries a
// scheme is taken as a whole address; an unsplit stored address that was not edited stays as it
// was; a bare IPv6 host gets its brackets.
export function buildBackendAddress(form: Pick<BackendForm, 'protocol' | 'host' | 'port' | 'rest' | 'verbatim'>): string | null {
  const host = form.host.trim()
  const port = form.port.trim()
  if (host === '') return null
  if (form.verbatim !== '' && host === form.verbatim.trim() && port === '') return host
  if (/^[a-z][a-z0-9+.-]*:\/\//i.test(host)) return host
  const bracketed = host.includes(':') && !host.startsWith('[') ? `[${host}]` : host
  return `${form.protocol}://${bracketed}${port !== '' ? `:${port}` : ''}${form.rest}`
}

export const SELF_PROXY_PREFIX = 'socks5h://127.0.0.1:'

// The digits shown in the self-proxy field: the text after the last ":" of the stored address.
export function selfProxyDigits(selfProxy: string): string {
  if (selfProxy === '') return ''
  return selfProxy.slice(selfProxy.lastIndexOf(':') + 1)
}

// What typing into the self-proxy field does: the field keeps only digits; an empty field clears
// the proxy; a port outside 1-65535 is an error and nothing is saved.
export function selfProxyInput(text: string): { digits: string; selfProxy: string } | { digits: string; error: string } {
  const digits = text.replace(/[^0-9]/g, '')
  if (digits === '') return { digits, selfProxy: '' }
  const port = Number(digits)
  if (!Number.isInteger(port) || port < 1 || port > 65535) return { digits, error: '端口必须在 1 到 65535 之间' }
  return { digits, selfProxy: `${SELF_PROXY_PREFIX}${port}` }
}

// The mode and the offered list from the core's GET /configs answer.
export function proxyModesFrom(answer: unknown): { mode: string; modes: string[] } {
  const body = answer && typeof answer === 'object' ? (answer as Record<string, unknown>) : {}
  const mode = typeof body.mode === 'string' && body.mode !== '' ? body.mode : 'Rule'
  const listed = Array.isArray(body['mode-list']) ? body['mode-list'] : Array.isArray(body.modes) ? body.modes : []
  let modes = listed.filter((m): m is string => typeof m === 'string' && m !== '')
  if (modes.length === 0) modes = ['Rule']
  const match = modes.find((m) => m.toLowerCase() === mode.toLowerCase())
  if (match !== undefined) return { mode: match, modes }
  return { mode, modes: [mode, ...modes] }
}
