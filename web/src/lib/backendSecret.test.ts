import { describe, expect, it } from 'vitest'
import { checkSecret, secretProblem, UnusableSecret } from './backendSecret'

describe('secretProblem', () => {
  it.each([
    ['no secret', '', null],
    ['letters, digits, symbols and a space inside', 'px&y #+%3', null],
    ['Chinese', '密钥123', '「密」无法放进 HTTP 请求头'],
    ['an emoji', 'key🔑', '「🔑」无法放进 HTTP 请求头'],
    ['a Latin-1 letter the core would not match', 'clé', '「é」无法放进 HTTP 请求头'],
    ['a tab, named by its code', 'a\tb', 'U+0009无法放进 HTTP 请求头'],
    ['a trailing space', 'trail ', '首尾的空格会被 HTTP 请求头去掉'],
    ['a leading space', ' lead', '首尾的空格会被 HTTP 请求头去掉'],
  ])('%s', (_, secret, problem) => {
    const found = secretProblem(secret)
    if (problem === null) expect(found).toBeNull()
    else expect(found).toContain(problem)
  })

  it('a stored one fails a request with the reason and where to mend it', () => {
    expect(() => checkSecret('密钥')).toThrow(UnusableSecret)
    expect(() => checkSecret('密钥')).toThrow(/当前后端的密钥无法使用，请在「设置」中修改/)
    expect(() => checkSecret('ok')).not.toThrow()
  })
})
