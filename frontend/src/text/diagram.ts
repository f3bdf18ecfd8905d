// Code-graph diagrams. The diagram text comes from editor extensions, so it is rendered with
// the renderer's strict security level and its click lines are never handed to it: node
// actions are read here and bound by the host through data attributes.

export interface NodeAction {
  node: string
  fn: string
  sourceFile: string
}

const CLICK_LINE = /^\s*click\s+(\S+)\s+(?:call\s+)?quvRelClick\s*\(\s*(["'])(.*?)\2\s*,\s*(["'])(.*?)\4\s*\)\s*;?\s*$/

// The diagram without click lines, and the node actions those lines named.
export function splitActions(text: string): { source: string; actions: NodeAction[] } {
  const actions: NodeAction[] = []
  const kept: string[] = []
  for (const line of text.split('\n')) {
    if (/^\s*click\s/.test(line)) {
      const m = CLICK_LINE.exec(line)
      if (m) actions.push({ node: m[1], fn: m[3], sourceFile: m[5] })
      continue
    }
    kept.push(line)
  }
  return { source: kept.join('\n'), actions }
}

type Mermaid = (typeof import('mermaid'))['default']
let mermaidLoad: Promise<Mermaid> | null = null

function loadMermaid(): Promise<Mermaid> {
  if (!mermaidLoad) {
    mermaidLoad = import('mermaid').then((m) => {
      m.default.initialize({ startOnLoad: false, securityLevel: 'strict', theme: 'dark' })
      return m.default
    })
  }
  return mermaidLoad
}

function cspNonce(): string | undefined {
  const meta = document.querySelector<HTMLMetaElement>('meta[property="csp-nonce"]')
  return meta?.nonce || meta?.getAttribute('nonce') || undefined
}

// Puts the rendered image into the container without inline style attributes (which the page
// policy refuses): they are applied through the style object instead.
export function placeSvg(container: HTMLElement, svgText: string, actions: NodeAction[]): SVGSVGElement | null {
  const doc = new DOMParser().parseFromString(svgText, 'image/svg+xml')
  const svg = doc.documentElement
  if (!svg || svg.nodeName.toLowerCase() !== 'svg') return null
  const styled: Array<[Element, string]> = []
  for (const el of [svg, ...Array.from(svg.querySelectorAll('[style]'))]) {
    const style = el.getAttribute('style')
    if (style === null) continue
    styled.push([el, style])
    el.removeAttribute('style')
  }
  const nonce = cspNonce()
  for (const style of Array.from(svg.querySelectorAll('style'))) {
    if (nonce) style.setAttribute('nonce', nonce)
    else style.remove()
  }
  for (const script of Array.from(svg.querySelectorAll('script, foreignObject script'))) script.remove()
  for (const action of actions) {
    for (const node of Array.from(svg.querySelectorAll<SVGElement>('g.node'))) {
      const id = node.getAttribute('data-id') ?? ''
      const elementId = node.getAttribute('id') ?? ''
      if (id === action.node || new RegExp(`(^|-)flowchart-${action.node.replace(/[^\w-]/g, '')}-\\d+$`).test(elementId)) {
        node.setAttribute('data-rel-fn', action.fn)
        node.setAttribute('data-rel-file', action.sourceFile)
        node.classList.add('vk-rel-node')
      }
    }
  }
  const placed = document.importNode(svg, true) as unknown as SVGSVGElement
  container.replaceChildren(placed)
  for (const [el, style] of styled) {
    const path = pathOf(svg, el)
    const target = path.reduce<Element | null>((at, i) => (at ? at.children[i] ?? null : null), placed)
    if (target) (target as HTMLElement).style.cssText = style
  }
  return placed
}

function pathOf(root: Element, el: Element): number[] {
  const path: number[] = []
  for (let at: Element | null = el; at && at !== root; at = at.parentElement) {
    const parent: Element | null = at.parentElement
    if (!parent) break
    path.unshift(Array.prototype.indexOf.call(parent.children, at))
  }
  return path
}

let serial = 0

export async function renderDiagram(container: HTMLElement, text: string): Promise<SVGSVGElement | null> {
  const { source, actions } = splitActions(text)
  const mermaid = await loadMermaid()
  const { svg } = await mermaid.render(`vk-graph-${++serial}`, source)
  return placeSvg(container, svg, actions)
}
