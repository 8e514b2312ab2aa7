// The latency tests started from the proxies page: a whole group, or one node. Each group or node
// under test keeps its mark until its own test ends, whatever other tests start or end meanwhile,
// and a second test of the same one while it runs does nothing. A node that does not answer in
// time is told in a toast naming it and the address it was tested against; one that could not be
// tested at all, with the reason.
import { reactive } from 'vue'
import { describeRequestError } from '../lib/requestError'
import { useProxies } from '../stores/proxies'
import { useToasts } from '../stores/toasts'

export function useLatencyTests() {
  const { testGroupNodes, testNodeLatency, getTestUrl } = useProxies()
  const { pushToast } = useToasts()
  const testingGroups = reactive(new Set<string>())
  const testingNames = reactive(new Set<string>())

  async function testGroup(group: string): Promise<void> {
    if (testingGroups.has(group)) return
    testingGroups.add(group)
    try {
      // Tests the core never answered (it stopped or restarted meanwhile) are not failed nodes.
      const unanswered = await testGroupNodes(group)
      if (unanswered > 0) {
        pushToast({
          message: `${group}\n延迟测试未完成：${unanswered} 个节点的测速请求未得到核心的回答，核心可能已停止或重启`,
          type: 'error',
        })
      }
    } finally {
      testingGroups.delete(group)
    }
  }

  // `group` is the group or provider the node was tested from; it picks the test address.
  async function testOne(name: string, group: string): Promise<void> {
    if (testingNames.has(name)) return
    testingNames.add(name)
    try {
      const delay = await testNodeLatency(name, group)
      if (delay === 0) pushToast({ message: `${name}\n@${getTestUrl(group)}\n测速超时`, type: 'error' })
    } catch (error) {
      // Not tested at all (a name no request can carry): the reason, not a time-out.
      pushToast({ message: `${name}\n${describeRequestError(error)}`, type: 'error' })
    } finally {
      testingNames.delete(name)
    }
  }

  return { testingGroups, testingNames, testGroup, testOne }
}
