// The address of the core's web dashboard for a backend, or null when its address does not parse.
export function dashboardUrl(apiUrl: string, secret: string): string | null {
  const base = apiUrl === '' ? 'http://127.0.0.1:9090' : apiUrl
  let parsed: URL
  try {
    parsed = new URL(base)
  } catch (error) {
    console.error('无法解析地址，请检查配置是否正确:', error)
    return null
  }
  const port = parsed.port || (parsed.protocol === 'https:' ? '443' : '80')
  let address = `${base}/ui/?hostname=${parsed.hostname}&port=${port}`
  // Encoded so that "&", "#", "+", "%" or blanks in the secret reach the dashboard intact.
  if (secret !== '') address += `&secret=${encodeURIComponent(secret)}`
  return address
}
