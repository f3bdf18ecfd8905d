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

// Parsing markup applies the page's policy too: inline style attributes and style elements are
// refused (and reported) even in a parsed document, and so are styles set there afterwards. So
// they are renamed before parsing and given back only in the page: attributes through the style
// object, style elements made anew with the page's nonce.
const TAG = /<\/?[A-Za-z][^\s/>]*(?:\s+[^\s=/>]+(?:\s*=\s*(?:"[^"]*"|'[^']*'|[^\s"'>]+))?)*\s*\/?>/g
const ATTRIBUTE = /(\s+)([^\s=/>]+)(\s*=\s*(?:"[^"]*"|'[^']*'|[^\s"'>]+))?/g
const HIDDEN_ATTRIBUTE = 'data-vk-style'
const HIDDEN_ELEMENT = 'vk-style'

// Labels are the extension's text: an event-handler attribute in one would run once its element
// exists, so such attributes are dropped wherever the renderer or this module makes elements.
const isHandler = (attr: string) => attr.toLowerCase().startsWith('on')

export function hideInlineStyles(markup: string, { elements = true } = {}): string {
  return markup.replace(TAG, (tag) => {
    const name = /^<\/?([^\s/>]+)/.exec(tag)![1]
    const out = elements && name.toLowerCase() === 'style' ? tag.replace(name, HIDDEN_ELEMENT) : tag
    return out.replace(ATTRIBUTE, (whole, space: string, attr: string, value: string | undefined) =>
      attr.toLowerCase() === 'style' ? `${space}${HIDDEN_ATTRIBUTE}${value ?? ''}` : whole,
    )
  })
}

// Removes them from a tree: parsed documents are inert, and a handler removed at once from a
// live element never runs (its events come later).
function dropHandlers(root: Element): void {
  for (const el of [root, ...Array.from(root.querySelectorAll('*'))]) {
    for (const attr of Array.from(el.attributes)) if (isHandler(attr.name)) el.removeAttribute(attr.name)
  }
}

const SVG_NS = 'http://www.w3.org/2000/svg'

// Puts the rendered image into the container. Its styles reach the page only in the forms the
// policy admits (see above).
export function placeSvg(container: HTMLElement, svgText: string, actions: NodeAction[]): SVGSVGElement | null {
  const doc = new DOMParser().parseFromString(hideInlineStyles(svgText), 'image/svg+xml')
  const svg = doc.documentElement
  if (!svg || svg.nodeName.toLowerCase() !== 'svg') return null
  const styled: Array<[Element, string]> = []
  for (const el of [svg, ...Array.from(svg.querySelectorAll(`[${HIDDEN_ATTRIBUTE}]`))]) {
    const style = el.getAttribute(HIDDEN_ATTRIBUTE)
    if (style === null) continue
    styled.push([el, style])
    el.removeAttribute(HIDDEN_ATTRIBUTE)
  }
  const sheets: string[] = []
  for (const el of [...Array.from(svg.getElementsByTagName(HIDDEN_ELEMENT)), ...Array.from(svg.querySelectorAll('style'))]) {
    sheets.push(el.textContent ?? '')
    el.remove()
  }
  for (const script of Array.from(svg.querySelectorAll('script, foreignObject script'))) script.remove()
  dropHandlers(svg)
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
  const paths = styled.map(([el, style]) => [pathOf(svg, el), style] as const)
  const placed = document.importNode(svg, true) as unknown as SVGSVGElement
  container.replaceChildren(placed)
  for (const [path, style] of paths) {
    const target = path.reduce<Element | null>((at, i) => (at ? at.children[i] ?? null : null), placed)
    if (target) (target as HTMLElement).style.cssText = style
  }
  const nonce = cspNonce()
  if (nonce) {
    for (const text of sheets.reverse()) {
      const sheet = document.createElementNS(SVG_NS, 'style')
      sheet.setAttribute('nonce', nonce)
      sheet.textContent = text
      placed.insertBefore(sheet, placed.firstChild)
    }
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

// The renderer writes inline style attributes and inserts style elements while it draws and
// measures, and the page's policy refuses both: its labels were then measured without their
// styles and came out clipped. While it renders, style attributes go through the style object
// (which the policy allows) and new style elements carry the page's nonce.
let patched = 0
let restore: (() => void) | null = null

function admitRendererStyles(): () => void {
  if (patched++ === 0) {
    const nonce = cspNonce()
    const setAttribute = Element.prototype.setAttribute
    // The prototype that defines the document's element factories (a DOM may define them below
    // Document.prototype).
    let factories: Document = Object.getPrototypeOf(document)
    while (factories && !Object.prototype.hasOwnProperty.call(factories, 'createElement')) factories = Object.getPrototypeOf(factories)
    const createElement = factories.createElement
    const createElementNS = factories.createElementNS
    // Some DOMs write the attribute back through setAttribute when the style object changes.
    let writing = false
    Element.prototype.setAttribute = function (this: Element, name: string, value: string) {
      if (isHandler(String(name))) return
      if (!writing && name.toLowerCase() === 'style' && 'style' in this) {
        writing = true
        try {
          ;(this as HTMLElement).style.cssText = String(value)
        } finally {
          writing = false
        }
        return
      }
      setAttribute.call(this, name, value)
    }
    const withNonce = <T extends Element>(el: T): T => {
      if (nonce && el.localName === 'style') setAttribute.call(el, 'nonce', nonce)
      return el
    }
    factories.createElement = function (this: Document, tag: string, options?: ElementCreationOptions) {
      return withNonce(createElement.call(this, tag, options))
    } as typeof Document.prototype.createElement
    factories.createElementNS = function (this: Document, ns: string | null, name: string, options?: ElementCreationOptions) {
      return withNonce(createElementNS.call(this, ns, name, options as ElementCreationOptions))
    } as typeof Document.prototype.createElementNS
    // The renderer's sanitiser parses the finished image once more: its style attributes stay
    // renamed through it, and placeSvg gives them back; its style elements are made anew.
    const parseFromString = DOMParser.prototype.parseFromString
    // The sanitiser hands over trusted-markup objects where the browser has them; their text is
    // the markup.
    DOMParser.prototype.parseFromString = function (this: DOMParser, text: string, type: DOMParserSupportedType) {
      const doc = parseFromString.call(this, hideInlineStyles(String(text)), type)
      if (doc.documentElement) dropHandlers(doc.documentElement)
      for (const hidden of Array.from(doc.getElementsByTagName(HIDDEN_ELEMENT))) {
        const sheet = doc.createElementNS(hidden.namespaceURI, 'style')
        if (nonce) setAttribute.call(sheet, 'nonce', nonce)
        sheet.textContent = hidden.textContent
        hidden.replaceWith(sheet)
      }
      return doc
    }
    // Labels are written as markup while the renderer measures them.
    const innerHtml = Object.getOwnPropertyDescriptor(Element.prototype, 'innerHTML')
    if (innerHtml?.set) {
      Object.defineProperty(Element.prototype, 'innerHTML', {
        ...innerHtml,
        set(this: Element, markup: string) {
          innerHtml.set!.call(this, markup)
          dropHandlers(this)
        },
      })
    }
    restore = () => {
      if (innerHtml) Object.defineProperty(Element.prototype, 'innerHTML', innerHtml)
      DOMParser.prototype.parseFromString = parseFromString
      Element.prototype.setAttribute = setAttribute
      factories.createElement = createElement
      factories.createElementNS = createElementNS
    }
  }
  let released = false
  return () => {
    if (released) return
    released = true
    if (--patched === 0 && restore) {
      restore()
      restore = null
    }
  }
}

export async function renderDiagram(container: HTMLElement, text: string): Promise<SVGSVGElement | null> {
  const { source, actions } = splitActions(text)
  const mermaid = await loadMermaid()
  const release = admitRendererStyles()
  try {
    const { svg } = await mermaid.render(`vk-graph-${++serial}`, source)
    return placeSvg(container, svg, actions)
  } finally {
    release()
  }
}
