import { describe, expect, it } from 'vitest'
import { coreFileMissing, DETECTION_FAILED, describeRequestError, detectionFailure, errorMessage, nativeErrorText } from './requestError'
import type { RequestFailure } from './requestFailure'

const answered = (message: string, body: unknown, status = 500): RequestFailure => ({ kind: 'status', status, body, message })
const unanswered = (kind: 'network' | 'timeout', message: string): RequestFailure => ({ kind, status: 0, body: '', message })

describe('describeRequestError', () => {
  it.each([
    ['text body', answered('Request failed with status code 502', '  bad\n\n gateway ', 502), 'bad gateway'],
    ['message field', answered('x', { message: ' proxy\tnot  found ' }), 'proxy not found'],
    ['error after empty message', answered('x', { message: '', error: 'e1', msg: 'm' }), 'e1'],
    ['blank first field stops the search', answered('own msg', { message: '  ', error: 'e1' }), 'own msg'],
    ['blank text body', answered('Request failed with status code 404', '   ', 404), 'Request failed with status code 404'],
    ['timeout', unanswered('timeout', 'timeout of 120000ms exceeded'), 'timeout of 120000ms exceeded'],
    ['timeout without message', unanswered('timeout', ''), '请求超时'],
    ['network without message', unanswered('network', ''), '网络错误'],
    ['nothing at all', answered('', null), '请求失败'],
    ['plain error', new Error(' boom \n now'), 'boom now'],
    ['plain text', '  native\nfailure ', 'native failure'],
    ['empty error', new Error('   '), '未知错误'],
    ['other value', { x: 1 }, '未知错误'],
  ])('%s', (_, error, text) => {
    expect(describeRequestError(error)).toBe(text)
  })
})

describe('nativeErrorText', () => {
  const missingCore =
    '管理员权限操作失败: 0:545: execution error: 无法读取 sing-box 内核: No such file or directory (os error 2) (1)'
  it.each([
    ['a core path that names nothing, through the administrator prompt', missingCore, '找不到 sing-box 内核文件，请在「服务配置」中检查可执行文件路径', missingCore],
    ['a core the administrator cannot read', '0:200: execution error: 无法读取 sing-box 内核: Permission denied (os error 13) (1)', '没有权限读取 sing-box 内核文件', '0:200: execution error: 无法读取 sing-box 内核: Permission denied (os error 13) (1)'],
    ['a core that is no file', '无法读取 sing-box 内核: Invalid argument (os error 22)', '无法读取 sing-box 内核文件', '无法读取 sing-box 内核: Invalid argument (os error 22)'],
    ['the prompt cancelled', '管理员权限操作失败: 0:98: execution error: User canceled. (-128)', '已取消管理员授权', ''],
    ['the prompt cancelled, told without the script position', '管理员权限操作失败: User canceled. (-128)', '已取消管理员授权', ''],
    ['an unknown failure behind the prompt', '管理员权限操作失败: 0:60: execution error: launchctl: bootstrap failed: 5 (1)', '管理员权限操作失败', '管理员权限操作失败: 0:60: execution error: launchctl: bootstrap failed: 5 (1)'],
    ['our sentence behind the prompt', '0:80: execution error: 无法保存内核批准记录: Operation not permitted (os error 1) (1)', '无法保存内核批准记录', '0:80: execution error: 无法保存内核批准记录: Operation not permitted (os error 1) (1)'],
    ['a missing configuration, as the core says it', 'FATAL[0000] read config at /data/running-config.json: open /data/running-config.json: no such file or directory', '内核找不到配置文件', 'FATAL[0000] read config at /data/running-config.json: open /data/running-config.json: no such file or directory'],
    ['a configuration that is no JSON', 'FATAL[0000] decode config at /c.json: invalid character \'}\'\n', '配置文件格式有误', "FATAL[0000] decode config at /c.json: invalid character '}'"],
    ['a later core line', 'INFO[0000] loading\nFATAL[0000] start service: start clash api: listen 127.0.0.1:9090: address in use', '内核启动失败', 'INFO[0000] loading FATAL[0000] start service: start clash api: listen 127.0.0.1:9090: address in use'],
    ['any other core refusal', 'ERROR[0000] outbound/vmess[x]: missing uuid', '内核拒绝了这份配置', 'ERROR[0000] outbound/vmess[x]: missing uuid'],
    ['our sentence and the system\'s words', '写入参数失败: Permission denied (os error 13)', '写入参数失败', '写入参数失败: Permission denied (os error 13)'],
    ['a sentence that is all ours', 'Helper 未运行，请先安装服务', 'Helper 未运行，请先安装服务', ''],
    ['our words on both sides of the colon', '管理员权限操作失败: 路径含有控制字符', '管理员权限操作失败: 路径含有控制字符', ''],
    ['an English text we do not know', new Error(' Failed to get version '), 'Failed to get version', ''],
    ['nothing at all', '  ', '未知错误', ''],
  ])('%s', (_, error, text, detail) => {
    expect(nativeErrorText(error)).toEqual({ text, detail })
  })

  it('puts the detail on a line of its own after the lead words', () => {
    expect(errorMessage('操作失败: ', '写入参数失败: Permission denied (os error 13)')).toBe(
      '操作失败: 写入参数失败\n写入参数失败: Permission denied (os error 13)',
    )
    expect(errorMessage('操作失败: ', '需要管理员授权')).toBe('操作失败: 需要管理员授权')
  })
})

describe('the pages\' own readings', () => {
  it.each([
    ['the system\'s "no such file"', 'No such file or directory (os error 2)', true],
    ['a core that says so', 'sing-box: command not found', true],
    ['no permission', 'Permission denied (os error 13)', false],
    ['a core that fails otherwise', 'exec format error', false],
    // The "2" matches wherever it stands.
    ['any 2 at all', 'Permission denied (os error 13): /opt/sb2/sing-box', true],
  ])('the version line reads %s as a missing core: %s', (_, message, missing) => {
    expect(coreFileMissing(message)).toBe(missing)
  })

  it.each([
    ['a native text (no Error)', '无法读取目录 /nowhere: No such file or directory (os error 2)', '无法读取目录 /nowhere: No such file or directory (os error 2)'],
    ['an Error of the page', new Error('boom\n here'), 'boom here'],
    ['nothing to tell', '  ', ''],
  ])('a failed detection keeps the sentence and shows %s as its detail', (_, failure, detail) => {
    expect(detectionFailure(failure)).toEqual({ text: DETECTION_FAILED, detail })
  })
})
