import { describe, expect, it } from 'vitest'
import { cleanVersionLine } from './version'

describe('cleanVersionLine', () => {
  it.each([
    ['\nsing-box version 1.11.4\n\nEnvironment: go1.23\n', 'sing-box 1.11.4'],
    ['sing-box Version 1.9.0-beta.1', 'sing-box 1.9.0-beta.1'],
    ['  VERSION   2.0  ', '2.0'],
    ['sing-box versions 1.0', 'sing-box versions 1.0'],
    ['   \n  \n', ''],
    ['core\t\tversion\t1.2', 'core 1.2'],
  ])('%j -> %j', (input, output) => {
    expect(cleanVersionLine(input)).toBe(output)
  })
})
