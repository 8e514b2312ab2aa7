import { flushPromises, mount } from '@vue/test-utils'
import { afterEach, expect, it, vi } from 'vitest'
import { setTransport } from '../../api/transport'
import { SETTINGS_KEY } from '../../lib/settings'
import SelfProxyCard from './SelfProxyCard.vue'

afterEach(() => {
  vi.useRealTimers()
  document.body.replaceChildren()
})

it('keeps a port typed just before the page unloads', async () => {
  vi.useFakeTimers()
  const pushed: unknown[] = []
  setTransport(async (cmd, args) => {
    if (cmd === 'set_self_proxy') pushed.push(args)
    return null
  })
  const card = mount(SelfProxyCard, { attachTo: document.body })
  const field = card.get<HTMLInputElement>('[data-testid=self-proxy]')
  field.element.value = '7890'
  await field.trigger('input')
  window.dispatchEvent(new Event('pagehide'))
  await flushPromises()
  expect(JSON.parse(localStorage.getItem(SETTINGS_KEY)!).selfProxy).toContain('7890')
  expect(JSON.stringify(pushed.at(-1))).toContain('7890')
  card.unmount()
})
