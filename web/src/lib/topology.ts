// The connection topology: source address -> matched rule -> proxy entry -> proxy exit, drawn as
// a sankey diagram. Nodes are keyed by column and text, so a text that appears in two columns
// (a rule named like a proxy, a source equal to an exit) forms two nodes and never a cycle, which
// the chart library cannot lay out.
import type { CoreConnection } from './connections'
import { collator } from './connectionsView'

export const LAYERS = [
  { label: '来源 IP', color: '#6a6fc5' },
  { label: '规则匹配', color: '#a8d4a0' },
  { label: '代理入口', color: '#fddb8a' },
  { label: '代理出口', color: '#f2a0a0' },
] as const

// Beyond this many nodes in a column the diagram is unreadable and slow to lay out; the columns
// keep their busiest nodes and the connections through the others are left out.
export const MAX_NODES_PER_LAYER = 15

export interface TopologyNode {
  id: number
  name: string
  nodeType: string
  layer: number
  itemStyle: { color: string }
}

export interface TopologyLink {
  source: number
  target: number
  value: number
  originalValue: number
}

export interface TopologyGraph {
  nodes: TopologyNode[]
  links: TopologyLink[]
}

function text(value: unknown): string {
  return typeof value === 'string' ? value : value == null ? '' : String(value)
}

// The texts of one connection's path in its four columns (entry empty when it is the exit);
// false for a connection without chains. Written into `out` to spare an allocation per connection.
function pathOf(c: CoreConnection, out: string[]): boolean {
  const chains = Array.isArray(c.chains) ? c.chains : []
  if (chains.length === 0) return false
  const rule = text(c.rule)
  const payload = text(c.rulePayload)
  out[0] = text(c.metadata?.sourceIP) || 'unknown'
  out[1] = payload !== '' ? `${rule}: ${payload}` : rule
  out[3] = text(chains[0])
  const entry = text(chains[chains.length - 1])
  out[2] = entry === out[3] ? '' : entry
  return true
}

// Called every couple of seconds on up to tens of thousands of connections: one pass counts the
// nodes per column, a second one counts the links between the kept ones, keyed by small numbers.
export function buildTopology(connections: CoreConnection[], maxPerLayer = MAX_NODES_PER_LAYER): TopologyGraph {
  const layers = LAYERS.length
  const weights = Array.from({ length: layers }, () => new Map<string, number>())
  const paths: string[] = []
  const path = ['', '', '', '']
  for (const c of connections) {
    if (!pathOf(c, path)) continue
    for (let layer = 0; layer < layers; layer++) {
      const name = path[layer]
      if (layer === 2 && name === '') continue
      const w = weights[layer]
      w.set(name, (w.get(name) ?? 0) + 1)
    }
    paths.push(path[0], path[1], path[2], path[3])
  }

  // The kept nodes of each column, numbered in the order they were met.
  const kept = weights.map((w) => {
    let names = [...w.keys()]
    if (names.length > maxPerLayer) names = names.sort((a, b) => w.get(b)! - w.get(a)!).slice(0, maxPerLayer)
    return new Map(names.map((name) => [name, -1]))
  })
  const met: [number, string][] = []
  const counts = new Map<number, number>()
  const step: number[] = []
  for (let i = 0; i < paths.length; i += 4) {
    step.length = 0
    let whole = true
    for (let layer = 0; layer < layers && whole; layer++) {
      const name = paths[i + layer]
      if (layer === 2 && name === '') continue
      const id = kept[layer].get(name)
      if (id === undefined) whole = false
      else step.push(layer, id, i + layer)
    }
    if (!whole) continue
    let previous = -1
    for (let j = 0; j < step.length; j += 3) {
      const layer = step[j]
      let id = step[j + 1]
      if (id < 0) {
        id = met.length
        met.push([layer, paths[step[j + 2]]])
        kept[layer].set(paths[step[j + 2]], id)
      }
      if (previous >= 0) {
        const link = previous * 65536 + id
        counts.set(link, (counts.get(link) ?? 0) + 1)
      }
      previous = id
    }
  }

  const order = met.map((_, i) => i).sort((a, b) => met[a][0] - met[b][0] || collator.compare(met[a][1], met[b][1]))
  const idOf = new Array<number>(met.length)
  const nodes = order.map((m, id) => {
    idOf[m] = id
    const [layer, name] = met[m]
    return { id, name, nodeType: LAYERS[layer].label, layer, itemStyle: { color: LAYERS[layer].color } }
  })
  const links = [...counts.entries()].map(([k, count]) => ({
    source: idOf[Math.floor(k / 65536)],
    target: idOf[k % 65536],
    value: 10 * Math.log10(count + 1),
    originalValue: count,
  }))
  return { nodes, links }
}

const HTML_ESCAPES: Record<string, string> = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' }

// Chart tooltips are HTML: every name from outside goes through here before it reaches one.
export function escapeHtml(value: unknown): string {
  return text(value).replace(/[&<>"']/g, (ch) => HTML_ESCAPES[ch])
}

export function nodeLabel(name: string): string {
  return name.length > 30 ? `${name.slice(0, 30)}...` : name
}

export function nodeTooltip(node: { name: string; nodeType?: string }): string {
  return `${escapeHtml(node.name)}<br/>类型: ${escapeHtml(node.nodeType || '未知')}`
}

export function linkTooltip(graph: TopologyGraph, link: { source: number; target: number; originalValue: number }): string {
  const from = graph.nodes[link.source]?.name ?? ''
  const to = graph.nodes[link.target]?.name ?? ''
  return `${escapeHtml(from)} → ${escapeHtml(to)}<br/>连接数: ${escapeHtml(link.originalValue)}`
}

export interface Box {
  left: number
  top: number
  right: number
  bottom: number
}

const TOOLTIP_OFFSET = 12

// Where a tooltip of `size` goes for a pointer at `pointer` (both in window coordinates): below
// and right of the pointer, on the other side where that side has no room, and in any case
// inside `visible` (the part of the window where the page's content shows), so that no edge of
// the window or of the scrolling content cuts it.
export function placeTooltip(pointer: [number, number], size: [number, number], visible: Box): [number, number] {
  const axis = (at: number, length: number, low: number, high: number): number => {
    let start = at + TOOLTIP_OFFSET
    if (start + length > high) start = at - TOOLTIP_OFFSET - length
    return Math.max(low, Math.min(start, high - length))
  }
  return [
    axis(pointer[0], size[0], visible.left, visible.right),
    axis(pointer[1], size[1], visible.top, visible.bottom),
  ]
}
