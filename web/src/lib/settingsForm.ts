// The settings page's form rules: backend addresses split into form fields and put together
// again, the self-proxy port, and the proxy-mode list the core answers.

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

// What saving a backend form gives: the address, or why there is none ("blank": no host;
// "invalid": no usable http or https address).
export type BackendAddress = { url: string } | { error: 'blank' | 'invalid' }

// The address a form stands for. The host field is read as the user types it: a whole address
// with its scheme, or a host with an optional port (`127.0.0.1:9090`, `localhost:9090`,
// `[::1]:9090`); only a bare IPv6 address (`::1`) gets brackets added. A port typed in the host
// field wins over the port field. An unsplit stored address that was not edited stays as it was.
export function parseBackendAddress(
  form: Pick<BackendForm, 'protocol' | 'host' | 'port' | 'rest' | 'verbatim'>,
): BackendAddress {
  const host = form.host.trim()
  const port = form.port.trim()
  if (host === '') return { error: 'blank' }
  if (form.verbatim !== '' && host === form.verbatim.trim() && port === '') return { url: host }
  const schemed = /^[a-z][a-z0-9+.-]*:\/\//i.test(host)
  const bareIpv6 = !schemed && !host.startsWith('[') && (host.match(/:/g) ?? []).length >= 2
  const text = schemed ? host : `${form.protocol}://${bareIpv6 ? `[${host}]` : host}`
  let url: URL
  try {
    url = new URL(text)
  } catch {
    return { error: 'invalid' }
  }
  if (url.protocol !== 'http:' && url.protocol !== 'https:') return { error: 'invalid' }
  if (url.hostname === '' || url.username !== '' || url.password !== '' || url.search !== '' || url.hash !== '') {
    return { error: 'invalid' }
  }
  const authority = text.slice(text.indexOf('://') + 3).split(/[/?#]/)[0]
  const portInHost = authority.startsWith('[') ? /^\[[^\]]*\]:/.test(authority) : authority.includes(':')
  if (portInHost && url.port === '0') return { error: 'invalid' }
  let portPart = url.port !== '' ? `:${url.port}` : ''
  if (!portInHost && port !== '') {
    const n = /^\d{1,5}$/.test(port) ? Number(port) : NaN
    if (!(n >= 1 && n <= 65535)) return { error: 'invalid' }
    portPart = `:${n}`
  }
  const typedPath = url.pathname === '/' ? '' : url.pathname
  const path = schemed || typedPath !== '' ? typedPath : form.rest
  return { url: `${url.protocol}//${url.hostname}${portPart}${path}` }
}

// The form's words for an address it refuses: the user has the host and port in front of them.
export const INVALID_ADDRESS = '后端地址无效，请检查主机和端口。'
// A stored address the form would refuse, as every page says it: where to mend it.
export const STORED_ADDRESS_TEXT = '后端地址无效，请在「设置」中检查'

// Whether a stored address is one the form would take. One it would refuse (another scheme, no
// scheme, a user or a query in it), read as a base, would send the pages' requests, and the
// secret with them, somewhere else (without a scheme, to the window's own pages).
export function usableBackendAddress(address: string): boolean {
  let url: URL
  try {
    url = new URL(address.trim())
  } catch {
    return false
  }
  return (
    (url.protocol === 'http:' || url.protocol === 'https:') &&
    url.hostname !== '' &&
    url.username === '' &&
    url.password === '' &&
    url.search === '' &&
    url.hash === ''
  )
}

// Why every request and stream refuses a stored address, in the pages' words with the address,
// or null for one the form would take.
export function storedAddressProblem(address: string): string | null {
  return usableBackendAddress(address) ? null : `${STORED_ADDRESS_TEXT}（${address}）`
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

// What the mode select shows while no core has answered.
export const NO_CORE_MODES: { readonly mode: string; readonly modes: readonly string[] } = { mode: 'Rule', modes: ['Rule'] }

// The mode and the offered list from the core's GET /configs answer.
export function proxyModesFrom(answer: unknown): { mode: string; modes: string[] } {
  const body = answer && typeof answer === 'object' ? (answer as Record<string, unknown>) : {}
  const mode = typeof body.mode === 'string' && body.mode !== '' ? body.mode : NO_CORE_MODES.mode
  const listed = Array.isArray(body['mode-list']) ? body['mode-list'] : Array.isArray(body.modes) ? body.modes : []
  let modes = listed.filter((m): m is string => typeof m === 'string' && m !== '')
  if (modes.length === 0) modes = [...NO_CORE_MODES.modes]
  const match = modes.find((m) => m.toLowerCase() === mode.toLowerCase())
  if (match !== undefined) return { mode: match, modes }
  return { mode, modes: [mode, ...modes] }
}
