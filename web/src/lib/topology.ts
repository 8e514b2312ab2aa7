// The connection topology: source address -> matched rule -> proxy entry -> proxy exit, drawn as
// a sankey diagram. Nodes are keyed by column and text, so a text that appears in two columns
// (a rule named like a proxy, a source equal to an exit) forms two nodes and never a cycle, which
// the chart library cannot lay out.
import type { CoreConnection } from './live'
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

export function nodeKey(layer: number, name: string): string {
  return `${layer}\u0000${name}`
}

// The path of one connection as (layer, text) pairs; none for a connection without chains.
function pathOf(c: CoreConnection): [number, string][] | null {
  const chains = Array.isArray(c.chains) ? c.chains : []
  if (chains.length === 0) return null
  const source = text(c.metadata?.sourceIP) || 'unknown'
  const rule = text(c.rule)
  const payload = text(c.rulePayload)
  const ruleText = payload !== '' ? `${rule}: ${payload}` : rule
  const exit = text(chains[0])
  const entry = text(chains[chains.length - 1])
  if (exit === entry) return [[0, source], [1, ruleText], [3, exit]]
  return [[0, source], [1, ruleText], [2, entry], [3, exit]]
}

export function buildTopology(connections: CoreConnection[], maxPerLayer = MAX_NODES_PER_LAYER): TopologyGraph {
  const paths: [number, string][][] = []
  const weight = new Map<string, number>()
  for (const c of connections) {
    const p = pathOf(c)
    if (!p) continue
    paths.push(p)
    for (const [layer, name] of p) {
      const k = nodeKey(layer, name)
      weight.set(k, (weight.get(k) ?? 0) + 1)
    }
  }

  const kept = new Set<string>()
  const perLayer: string[][] = [[], [], [], []]
  for (const k of weight.keys()) perLayer[Number(k.split('\u0000', 1)[0])].push(k)
  for (const keys of perLayer) {
    if (keys.length > maxPerLayer) keys.sort((a, b) => weight.get(b)! - weight.get(a)!)
    for (const k of keys.slice(0, maxPerLayer)) kept.add(k)
  }

  const nodeNames = new Map<string, [number, string]>()
  const counts = new Map<string, number>()
  for (const p of paths) {
    if (!p.every(([l, n]) => kept.has(nodeKey(l, n)))) continue
    for (let i = 0; i < p.length; i++) {
      const k = nodeKey(...p[i])
      nodeNames.set(k, p[i])
      if (i > 0) {
        const link = `${nodeKey(...p[i - 1])}\u0001${k}`
        counts.set(link, (counts.get(link) ?? 0) + 1)
      }
    }
  }

  const ordered = [...nodeNames.entries()].sort(
    ([, [la, na]], [, [lb, nb]]) => la - lb || collator.compare(na, nb),
  )
  const ids = new Map<string, number>()
  const nodes = ordered.map(([k, [layer, name]], id) => {
    ids.set(k, id)
    return { id, name, nodeType: LAYERS[layer].label, layer, itemStyle: { color: LAYERS[layer].color } }
  })
  const links = [...counts.entries()].map(([k, count]) => {
    const [from, to] = k.split('\u0001')
    return { source: ids.get(from)!, target: ids.get(to)!, value: 10 * Math.log10(count + 1), originalValue: count }
  })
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
