// Which secrets can reach the core. The HTTP requests carry the secret in the header
// "Authorization: Bearer …", and a header carries only single bytes: a browser refuses a value
// with a character beyond them (Chinese, an emoji), sends one of U+0080-U+00FF as a byte the core
// does not compare to its UTF-8 text, and strips spaces and tabs at either end. The streams carry
// the secret in the query, where all of these pass, so such a secret would leave the live pages
// working while every request is refused. The form refuses it before saving; a stored one makes
// every request fail with these words instead of a network error or "Unauthorized".

export const SECRET_FIELD_RULE = '密钥只能使用英文字母、数字、英文符号和中间的空格'

// Why the secret cannot be used, or null when it can (an empty secret is no secret).
export function secretProblem(secret: string): string | null {
  const foreign = [...secret].find((ch) => !/^[\x20-\x7e]$/.test(ch))
  if (foreign !== undefined) {
    const shown = /^[\p{L}\p{N}\p{P}\p{S}]$/u.test(foreign)
      ? `「${foreign}」`
      : `U+${foreign.codePointAt(0)!.toString(16).toUpperCase().padStart(4, '0')}`
    return `${SECRET_FIELD_RULE}：${shown}无法放进 HTTP 请求头，核心收不到这个密钥`
  }
  if (secret !== secret.trim()) {
    return `${SECRET_FIELD_RULE}：首尾的空格会被 HTTP 请求头去掉，核心收到的密钥将与设置的不同`
  }
  return null
}

// The failure of every request made with a stored secret that cannot travel.
export class UnusableSecret extends Error {
  constructor(problem: string) {
    super(`当前后端的密钥无法使用，请在「设置」中修改（核心配置中的 secret 需一并修改）。${problem}`)
    this.name = 'UnusableSecret'
  }
}

// Throws UnusableSecret for a secret that cannot travel in a header.
export function checkSecret(secret: string): void {
  const problem = secretProblem(secret)
  if (problem !== null) throw new UnusableSecret(problem)
}
