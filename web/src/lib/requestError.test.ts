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
    // A refused secret reads alike wherever it shows, with where to mend it.
    ['a refused secret', answered('x', { message: 'Unauthorized' }, 401), 'Unauthorized（HTTP 401）：核心 API 拒绝访问，请在「设置」中检查当前后端的密钥'],
    ['a refused secret without a body', answered('Request failed with status code 403', '', 403), 'Request failed with status code 403（HTTP 403）：核心 API 拒绝访问，请在「设置」中检查当前后端的密钥'],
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
    ['a DNS name that does not exist', 'DNS server answered NXDOMAIN for nope.demo.test. A', '域名不存在', 'DNS server answered NXDOMAIN for nope.demo.test. A'],
    ['a DNS server that fails', 'DNS server answered SERVFAIL for x.test. AAAA', 'DNS 服务器无法解析该域名', 'DNS server answered SERVFAIL for x.test. AAAA'],
    ['a DNS server that refuses', 'DNS server answered REFUSED for x.test. A', 'DNS 服务器拒绝了查询', 'DNS server answered REFUSED for x.test. A'],
    ['another DNS answer code', 'DNS server answered NOTIMP for x.test. A', 'DNS 服务器返回错误 NOTIMP', 'DNS server answered NOTIMP for x.test. A'],
    ['a DNS name without records of the type', 'no records found for www.demo.test. AAAA', '该域名没有 AAAA 记录', 'no records found for www.demo.test. AAAA'],
    ['a DNS server that does not answer', 'DNS query for x.test. A failed: Could not send or receive, because of network error', 'DNS 服务器没有回答（超时或网络不通）', 'DNS query for x.test. A failed: Could not send or receive, because of network error'],
    ['a DNS server given by name', 'DNS server must be an IP address', 'DNS 服务器须填写 IP 地址', 'DNS server must be an IP address'],
    ['a record type the tool does not ask', 'unsupported DNS record type: SPF', '不支持的记录类型 SPF', 'unsupported DNS record type: SPF'],
    ['the system\'s DNS settings unreadable', 'protocol error: no DNS information in System Configuration', '无法读取本机 DNS 配置', 'protocol error: no DNS information in System Configuration'],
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
