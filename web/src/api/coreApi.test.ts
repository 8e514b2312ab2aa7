import { expect, it } from 'vitest'
import { coreClientReady, getProxyDelay, selectProxy } from './coreApi'

it.each([
  ['a b/c', '/proxies/a%20b%2Fc/delay'],
  ['...', '/proxies/.../delay'],
  ['.hidden', '/proxies/.hidden/delay'],
  ['..', null],
  ['.', null],
])('puts the name %j into a path that stays under /proxies, or refuses it', async (name, expected) => {
  const paths: string[] = []
  const coreClient = await coreClientReady()
  coreClient.defaults.adapter = async (config) => {
    paths.push(String(config.url))
    // As the core answers: a delay for the test, nothing for the choice.
    return { data: config.method === 'get' ? { delay: 10 } : '', status: 200, statusText: '', headers: {}, config }
  }
  const asked = [getProxyDelay(name, 'http://127.0.0.1/', 1000), selectProxy(name, 'x')]
  if (expected === null) {
    for (const request of asked) await expect(request).rejects.toThrow(`名称「${name}」`)
    expect(paths).toEqual([])
  } else {
    await Promise.all(asked)
    expect(paths).toEqual([expected, expected.replace(/\/delay$/, '')])
  }
})
