import { flushPromises, mount } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { setTransport } from '../../api/transport'
import { useToasts } from '../../stores/toasts'
import DnsQueryTool from './DnsQueryTool.vue'
import { clearToasts } from '../../test/stores'

type Pending = { args: Record<string, unknown>; resolve: (v: unknown) => void; reject: (e: unknown) => void }
let queries: Pending[]
let geo: Pending[]

beforeEach(() => {
  localStorage.clear()
  clearToasts()
  queries = []
  geo = []
  setTransport(
    (cmd, args) =>
      new Promise((resolve, reject) => {
        const a = args as Record<string, unknown>
        if (cmd === 'dns_query') queries.push({ args: a, resolve, reject })
        else if (cmd === 'fetch_url') geo.push({ args: a, resolve, reject })
        else resolve(null)
      }),
  )
})
afterEach(() => document.body.replaceChildren())

const answer = (domain: string, ips: string[]) => ({
  source: 'custom',
  server: '127.0.0.1',
  records: ips.map((ip) => ({ name: `${domain}.`, record_type: 'A', ttl: 60, value: ip, ip })),
})

async function ask(wrapper: ReturnType<typeof mount>, domain: string) {
  await wrapper.get('[data-testid="dns-domain"]').setValue(domain)
  await wrapper.get('[data-testid="dns-domain"]').trigger('keydown.enter')
}

describe('DnsQueryTool', () => {
  it('shows only the newest query and never its older answer or failure', async () => {
    const wrapper = mount(DnsQueryTool, { attachTo: document.body })
    await ask(wrapper, 'old.test')
    await ask(wrapper, 'new.test')
    expect(queries.map((q) => q.args.domain)).toEqual(['old.test', 'new.test'])
    queries[1].resolve(answer('new', ['10.0.0.2']))
    await flushPromises()
    queries[0].resolve(answer('old', ['10.0.0.1']))
    await flushPromises()
    expect(wrapper.text()).toContain('10.0.0.2')
    expect(wrapper.text()).not.toContain('10.0.0.1')
    expect(JSON.parse(localStorage.getItem('quelvarin-dns-history')!)).toEqual([{ domain: 'new.test' }])

    // A slow failure of an older query shows no toast over the newer answer.
    await ask(wrapper, 'slow.test')
    await ask(wrapper, 'fast.test')
    queries[3].resolve(answer('fast', []))
    await flushPromises()
    queries[2].reject('timed out')
    await flushPromises()
    expect(useToasts().toasts.map((t) => t.message)).toEqual([])
    expect(wrapper.text()).toContain('无记录')
    expect(wrapper.get('[data-testid="dns-run"]').attributes('disabled')).toBeUndefined()
  })

  it('never shows an answer under another name, and tells a failure in Chinese with the resolver\'s words', async () => {
    const wrapper = mount(DnsQueryTool, { attachTo: document.body })
    await ask(wrapper, 'www.demo.test')
    queries[0].resolve(answer('www.demo.test', ['198.51.100.10']))
    await flushPromises()
    // The same question again: its answer stays while it runs, and when it fails.
    await ask(wrapper, 'www.demo.test')
    expect(wrapper.text()).toContain('198.51.100.10')
    queries[1].reject('DNS query for www.demo.test. A failed: Could not send or receive, because of network error')
    await flushPromises()
    expect(wrapper.text()).toContain('198.51.100.10')
    // Another name: the old answer goes as soon as it is asked.
    await ask(wrapper, 'nope.demo.test')
    expect(wrapper.find('[data-testid="dns-result"]').exists()).toBe(false)
    queries[2].reject('DNS server answered NXDOMAIN for nope.demo.test. A')
    await flushPromises()
    expect(wrapper.find('[data-testid="dns-result"]').exists()).toBe(false)
    expect(useToasts().toasts.map((t) => t.message)).toEqual([
      'DNS 查询失败: DNS 服务器没有回答（超时或网络不通）\nDNS query for www.demo.test. A failed: Could not send or receive, because of network error',
      'DNS 查询失败: 域名不存在\nDNS server answered NXDOMAIN for nope.demo.test. A',
    ])
    expect(JSON.parse(localStorage.getItem('quelvarin-dns-history')!)).toEqual([{ domain: 'www.demo.test' }])
  })

  it('looks up the answer addresses three at a time', async () => {
    const wrapper = mount(DnsQueryTool, { attachTo: document.body })
    await ask(wrapper, 'many.test')
    queries[0].resolve(answer('many', ['10.0.0.1', '10.0.0.2', '10.0.0.3', '10.0.0.4', '10.0.0.5']))
    await flushPromises()
    expect(geo.length).toBe(3)
    geo[0].resolve(JSON.stringify({ ip: '10.0.0.1', country: '日本', asn_organization: 'Example AS' }))
    geo[1].reject('offline')
    await flushPromises()
    expect(geo.length).toBe(5)
    expect(wrapper.findAll('[data-testid="dns-geo"]').map((g) => g.text())).toEqual(['日本 / Example AS'])
  })

  it('keeps the usable part of a damaged stored history', async () => {
    localStorage.setItem('quelvarin-dns-history', '[{"domain":"ok.test"}, {"domain":""}, "x", null]')
    const wrapper = mount(DnsQueryTool, { attachTo: document.body })
    await wrapper.get('[data-testid="dns-domain"]').trigger('focus')
    expect(wrapper.get('[data-testid="dns-history"]').text()).toContain('ok.test')
    await wrapper.get('[data-testid="dns-history"] button').trigger('click')
    expect(wrapper.find('[data-testid="dns-history"]').exists()).toBe(false)
    expect(localStorage.getItem('quelvarin-dns-history')).toBe('[]')
  })
})
