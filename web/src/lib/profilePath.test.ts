import { describe, expect, it } from 'vitest'
import { completeLocalPath } from './profilePath'

describe('completeLocalPath', () => {
  it.each([
    ['config.json', '/Users/me/sb', { path: '/Users/me/sb/config.json' }],
    ['config.json', ' /Users/me/sb/ ', { path: '/Users/me/sb/config.json' }],
    ['sub/c.json', 'C:\\sb\\', { path: 'C:\\sb\\sub/c.json' }],
    ['config.json', '  ', { error: '工作目录未配置，请输入完整路径' }],
    ['/etc/sb/config.json', '', { path: '/etc/sb/config.json' }],
    ['C:\\sing-box\\config.json', '', { path: 'C:\\sing-box\\config.json' }],
    ['d:/sb/config.json', '', { path: 'd:/sb/config.json' }],
    ['\\\\server\\share\\c.json', '', { path: '\\\\server\\share\\c.json' }],
    ['C:config.json', '/w', { path: '/w/C:config.json' }],
  ])('%j in %j', (path, dir, result) => {
    expect(completeLocalPath(path, dir)).toEqual(result)
  })
})
