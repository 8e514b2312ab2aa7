// The shared virtual list: the rows it hands its owner for a scroll position, the two ways an
// owner places them (one block from the window's first row or from an index of its own, or each
// row at its own index), and a grid of tiles scrolled with the page around it.
import { mount } from '@vue/test-utils'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { h, nextTick } from 'vue'
import VirtualList from './VirtualList.vue'

function list(props: Record<string, unknown>) {
  const windows: { first: number; count: number }[] = []
  const wrapper = mount(VirtualList, {
    props: { count: 1000, rowHeight: 20, height: 200, overscan: 2, onWindow: (w: { first: number; count: number }) => windows.push(w), ...props },
    slots: {
      default: ({ first, count, rowStyle }: { first: number; count: number; rowStyle: (i: number) => Record<string, string> }) =>
        Array.from({ length: count }, (_, i) => h('div', { class: 'row', style: props.placeByIndex ? rowStyle(first + i) : undefined }, String(first + i))),
    },
  })
  return { wrapper, windows }
}

async function scrollTo(wrapper: ReturnType<typeof mount>, top: number) {
  const el = wrapper.element as HTMLElement
  el.scrollTop = top
  await wrapper.trigger('scroll')
  await nextTick()
}

describe('VirtualList', () => {
  it('draws the rows in view and a few more, below a spacer of the whole height', async () => {
    const { wrapper, windows } = list({})
    const spacer = wrapper.element.firstElementChild as HTMLElement
    expect(spacer.style.height).toBe('20000px')
    expect(wrapper.findAll('.row').map((r) => r.text())).toEqual(Array.from({ length: 14 }, (_, i) => String(i)))
    await scrollTo(wrapper, 20 * 500)
    expect(wrapper.findAll('.row')[0].text()).toBe('498')
    expect((spacer.firstElementChild as HTMLElement).style.transform).toBe('translateY(9960px)')
    expect(windows.at(-1)).toEqual({ first: 498, count: 14 })
    ;(wrapper.vm as unknown as { scrollToTop(): void }).scrollToTop()
    await nextTick()
    expect((wrapper.element as HTMLElement).scrollTop).toBe(0)
    expect(windows.at(-1)).toEqual({ first: 0, count: 14 })
  })

  it('places a block at the owner\'s offset, or each row at its own index', async () => {
    const { wrapper } = list({ offset: 40 })
    expect((wrapper.element.firstElementChild!.firstElementChild as HTMLElement).style.transform).toBe('translateY(800px)')
    const byIndex = list({ placeByIndex: true }).wrapper
    await scrollTo(byIndex, 20 * 100)
    const first = byIndex.find('.row').element as HTMLElement
    expect(first.textContent).toBe('98')
    expect(first.style.top).toBe('1960px')
    expect((byIndex.element.firstElementChild!.firstElementChild as HTMLElement).style.transform).toBe('')
  })

  afterEach(() => vi.restoreAllMocks())

  it('lays tiles out in rows as wide as the list allows, in view of the page that scrolls it', async () => {
    // The page scrolls in a 400 px box whose top is 100 px down the window; the list begins
    // 200 px down the page and is wide enough for three tiles of 180 px with 8 px between them.
    const page = document.createElement('div')
    page.style.overflowY = 'auto'
    document.body.append(page)
    let pageScroll = 0
    vi.spyOn(HTMLElement.prototype, 'clientHeight', 'get').mockImplementation(function (this: HTMLElement) {
      return this === page ? 400 : 0
    })
    vi.spyOn(HTMLElement.prototype, 'clientWidth', 'get').mockReturnValue(3 * 180 + 2 * 8)
    vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockImplementation(function (this: HTMLElement) {
      const top = this === page ? 100 : 100 + 200 - pageScroll
      return { top } as DOMRect
    })
    const windows: { first: number; count: number }[] = []
    const wrapper = mount(VirtualList, {
      attachTo: page,
      props: { count: 1000, rowHeight: 70, gap: 8, columnWidth: 180, overscan: 1, outerScroller: true, onWindow: (w: { first: number; count: number }) => windows.push(w) },
      slots: { default: ({ first, count }: { first: number; count: number }) => Array.from({ length: count }, (_, i) => h('i', String(first + i))) },
    })
    await nextTick()
    const spacer = wrapper.element.firstElementChild as HTMLElement
    const block = spacer.firstElementChild as HTMLElement
    expect(spacer.style.height).toBe(`${334 * 78 - 8}px`)
    expect(block.style.gridTemplateColumns).toBe('repeat(3, minmax(0, 1fr))')
    expect(wrapper.findAll('i').map((t) => t.text())).toEqual(Array.from({ length: 12 }, (_, i) => String(i)))

    pageScroll = 200 + 78 * 100
    page.dispatchEvent(new Event('scroll'))
    await nextTick()
    expect(wrapper.find('i').text()).toBe('297')
    expect(wrapper.findAll('i')).toHaveLength(24)
    expect(block.style.transform).toBe(`translateY(${99 * 78}px)`)
    expect(windows.at(-1)).toEqual({ first: 297, count: 24 })
    wrapper.unmount()
    page.remove()
  })
})
