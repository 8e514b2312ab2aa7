import { describe, expect, it } from 'vitest'
import type { CoreConnection } from './connections'
import { buildTopology, escapeHtml, linkTooltip, nodeLabel, nodeTooltip, placeTooltip } from './topology'

function conn(source: string, rule: string, chains: string[], rulePayload = ''): CoreConnection {
  return {
    id: Math.random().toString(36),
    metadata: { sourceIP: source },
    upload: 0,
    download: 0,
    start: '',
    chains,
    rule,
    rulePayload,
  }
}

const names = (g: ReturnType<typeof buildTopology>) => g.nodes.map((n) => `${n.layer}:${n.name}`)
const linkNames = (g: ReturnType<typeof buildTopology>) =>
  g.links.map((l) => `${g.nodes[l.source].name}>${g.nodes[l.target].name}=${l.originalValue}`)

describe('topology graph', () => {
  it('places source, rule, entry and exit in their columns', () => {
    const g = buildTopology([conn('10.0.0.2', 'R', ['A', 'B'], 'P'), conn('', 'final', ['direct']), conn('x', 'y', [])])
    expect(names(g)).toEqual(['0:10.0.0.2', '0:unknown', '1:final', '1:R: P', '2:B', '3:A', '3:direct'])
    expect(linkNames(g).sort()).toEqual(['10.0.0.2>R: P=1', 'B>A=1', 'R: P>B=1', 'final>direct=1', 'unknown>final=1'])
  })

  it('keeps the same text in two columns as two nodes, so no cycle forms', () => {
    // The rule's text equals a proxy name and a source equals an exit: keyed by text alone these
    // would merge and link a column back to an earlier one.
    const g = buildTopology([conn('proxy', 'proxy', ['proxy', 'proxy']), conn('a', 'proxy', ['b', 'proxy'])])
    expect(names(g)).toEqual(['0:a', '0:proxy', '1:proxy', '2:proxy', '3:b', '3:proxy'])
    for (const l of g.links) expect(g.nodes[l.target].layer).toBeGreaterThan(g.nodes[l.source].layer)
  })

  it('weighs links by the logarithm of their count', () => {
    const g = buildTopology(Array.from({ length: 10 }, () => conn('s', 'r', ['e'])))
    expect(g.links).toHaveLength(2)
    for (const l of g.links) {
      expect(l.originalValue).toBe(10)
      expect(l.value).toBeCloseTo(10 * Math.log10(11))
    }
  })

  it('keeps only the busiest nodes of a crowded column', () => {
    const many = Array.from({ length: 100 }, (_, i) => conn(`10.0.0.${i}`, 'r', ['e']))
    const g = buildTopology([...many, ...Array.from({ length: 5 }, () => conn('10.0.0.7', 'r', ['e']))], 10)
    expect(g.nodes.filter((n) => n.layer === 0)).toHaveLength(10)
    expect(names(g)).toContain('0:10.0.0.7')
    expect(buildTopology([])).toEqual({ nodes: [], links: [] })
  })
})

describe('names reaching the chart', () => {
  const hostile = '<img src=x onerror=alert(1)>'

  it('are escaped in tooltips', () => {
    const g = buildTopology([conn(hostile, `rule "${hostile}"`, ['A&B', hostile])])
    const node = nodeTooltip(g.nodes[0])
    expect(node).not.toContain('<img')
    expect(node).toContain('&lt;img src=x onerror=alert(1)&gt;')
    const tips = g.links.map((l) => linkTooltip(g, l)).join('\n')
    expect(tips).not.toContain('<img')
    expect(tips).toContain('A&amp;B')
    expect(escapeHtml(`'"`)).toBe('&#39;&quot;')
  })

  it('are cut to 30 characters in labels', () => {
    expect(nodeLabel('x'.repeat(31))).toBe(`${'x'.repeat(30)}...`)
    expect(nodeLabel('x'.repeat(30))).toBe('x'.repeat(30))
  })
})

describe('placeTooltip', () => {
  const visible = { left: 200, top: 40, right: 1000, bottom: 700 }
  it.each([
    ['room below and right of the pointer', [400, 300], [100, 50], [412, 312]],
    ['near the right edge: left of the pointer', [950, 300], [100, 50], [838, 312]],
    ['near the bottom: above the pointer', [400, 680], [100, 50], [412, 618]],
    ['wider than the room on either side: against the left edge', [300, 300], [700, 50], [200, 312]],
    ['wider than the room left of the pointer near the right', [990, 300], [900, 50], [200, 312]],
    ['taller than the room on either side: against the top', [400, 100], [100, 640], [412, 40]],
    ['larger than the whole area: its top left corner shows', [600, 300], [2000, 2000], [200, 40]],
  ] as const)('%s', (_, pointer, size, place) => {
    expect(placeTooltip([...pointer], [...size], visible)).toEqual(place)
  })
})
