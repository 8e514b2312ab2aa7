import { mount, flushPromises } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { EditorView } from '@codemirror/view'
import { setTransport } from '../../api/transport'
import { useToasts } from '../../stores/toasts'
import ConfigEditor from './ConfigEditor.vue'
import { clearToasts } from '../../test/stores'

let calls: Array<[string, Record<string, unknown>]>
let reads: Map<string, (text: string) => void>
let writes: Map<string, Array<() => void>>

beforeEach(() => {
  clearToasts()
  calls = []
  reads = new Map()
  writes = new Map()
  setTransport((cmd, args) => {
    const a = args as Record<string, unknown>
    calls.push([cmd, a])
    if (cmd === 'read_config') return new Promise((resolve) => reads.set(a.path as string, resolve))
    if (cmd === 'write_config') {
      return new Promise((resolve) => {
        const list = writes.get(a.path as string) ?? []
        list.push(() => resolve(null))
        writes.set(a.path as string, list)
      })
    }
    return Promise.resolve(null)
  })
})
afterEach(() => document.body.replaceChildren())

const shown = (w: ReturnType<typeof mount>) =>
  [...w.element.querySelectorAll('.cm-line')].map((l) => l.textContent).join('\n')
const pressModS = (w: ReturnType<typeof mount>) =>
  w.element.querySelector('.cm-content')!.dispatchEvent(
    new KeyboardEvent('keydown', { key: 's', code: 'KeyS', ctrlKey: true, bubbles: true, cancelable: true }),
  )
const written = () => calls.filter(([c]) => c === 'write_config').map(([, a]) => [a.path, a.content])

describe('ConfigEditor', () => {
  it('drops a load answer for a file it no longer shows, so it is never saved elsewhere', async () => {
    const w = mount(ConfigEditor, {
      props: { configPath: '/a.json', singboxPath: '', workingDir: '' },
      attachTo: document.body,
    })
    await flushPromises()
    await w.setProps({ configPath: '/b.json' })
    await flushPromises()
    reads.get('/b.json')!('{"b": 2}')
    await flushPromises()
    reads.get('/a.json')!('{"a": 1}')
    await flushPromises()
    expect(shown(w)).toBe('{"b": 2}')
    pressModS(w)
    await flushPromises()
    writes.get('/b.json')?.[0]()
    await flushPromises()
    expect(written()).toEqual([['/b.json', '{"b": 2}']])
    w.unmount()
  })

  it('runs saves one at a time; one asked for meanwhile follows with the newest text', async () => {
    let saved = 0
    const w = mount(ConfigEditor, {
      props: { configPath: '/c.json', singboxPath: '', workingDir: '', onSaved: () => saved++ },
      attachTo: document.body,
    })
    await flushPromises()
    reads.get('/c.json')!('{}')
    await flushPromises()
    pressModS(w)
    pressModS(w)
    pressModS(w)
    await flushPromises()
    expect(written()).toHaveLength(1) // the others wait for it
    expect(w.get('[data-testid=editor-save]').attributes('disabled')).toBeDefined()
    writes.get('/c.json')![0]()
    await flushPromises()
    expect(written()).toHaveLength(2) // the queued presses make one more save
    writes.get('/c.json')![1]()
    await flushPromises()
    expect(written()).toHaveLength(2)
    expect(useToasts().toasts.filter((t) => t.message === '配置文件已保存')).toHaveLength(2)
    expect(saved).toBe(2)
    w.unmount()
  })

  it('finishes a save whose write ends after the editor was left', async () => {
    let saved = 0
    const w = mount(ConfigEditor, {
      props: { configPath: '/d.json', singboxPath: '', workingDir: '', onSaved: () => saved++ },
      attachTo: document.body,
    })
    await flushPromises()
    reads.get('/d.json')!('{}')
    await flushPromises()
    pressModS(w)
    await flushPromises()
    w.unmount()
    writes.get('/d.json')![0]()
    await flushPromises()
    expect(saved).toBe(1)
    expect(useToasts().toasts.map((t) => t.message)).toEqual(['配置文件已保存'])
  })

  it('in module mode, marks and saves a comment-only edit, and offers every known module', async () => {
    const w = mount(ConfigEditor, {
      props: { configPath: '/e.json', singboxPath: '', workingDir: '' },
      attachTo: document.body,
    })
    await flushPromises()
    reads.get('/e.json')!('{}')
    await flushPromises()
    await w.get('[data-testid=mode-module]').trigger('click')
    await flushPromises()
    const options = w.findAll('[data-testid=module-select] option').map((o) => o.text())
    expect(options).toEqual(['log', 'dns', 'ntp', 'certificate', 'endpoints', 'inbounds', 'outbounds', 'route', 'services', 'experimental'])
    expect(w.find('[data-testid=editor-dirty]').exists()).toBe(false)
    const view = EditorView.findFromDOM(w.get('.cm-editor').element as HTMLElement)!
    view.dispatch({ changes: { from: 1, insert: ' // quiet ' } })
    view.dispatch({ changes: { from: view.state.doc.length - 1, insert: '\n' } })
    await new Promise((r) => setTimeout(r, 300))
    await flushPromises()
    expect(w.find('[data-testid=editor-dirty]').exists()).toBe(true)
    pressModS(w)
    await flushPromises()
    writes.get('/e.json')![0]()
    await flushPromises()
    expect(written()).toEqual([['/e.json', '{\n  "log": { // quiet \n}\n}']])
    expect(w.find('[data-testid=editor-dirty]').exists()).toBe(false)
    w.unmount()
  })
})
