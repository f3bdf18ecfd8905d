// Code-graph diagrams. The diagram text comes from editor extensions, so it is rendered with
// the renderer's strict security level and its click lines are never handed to it: a node of
// the graph does nothing when clicked.

// The diagram without its click lines.
export function dropClickLines(text: string): string {
  return text
    .split('\n')
    .filter((line) => !/^\s*click\s/.test(line))
    .join('\n')
}

// The renderer lays a graph out in one go, in time that grows faster than its size: a graph of
// more parts than this is drawn only when asked for.
export const DIAGRAM_MAX_PARTS = 100

// The parts of a diagram: its statements (nodes, edges, groups), without its type line,
// comments and styling.
export function diagramParts(text: string): number {
  let parts = 0
  let first = true
  for (const line of dropClickLines(text).split(/[\n;]/)) {
    const s = line.trim()
    if (s === '' || s.startsWith('%%')) continue
    if (first) {
      first = false
      continue
    }
    if (/^(?:classDef|class|style|linkStyle|end)\b/.test(s)) continue
    parts++
  }
  return parts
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
// No name or unquoted value holds a "<": a tag that never closes then ends at the next one, so a
// run of broken tags is read once, not once from each of them.
const TAG = /<\/?[A-Za-z][^\s/<>]*(?:\s+[^\s=/<>]+(?:\s*=\s*(?:"[^"]*"|'[^']*'|[^\s"'<>]+))?)*\s*\/?>/g
// An attribute starts only where a run of blanks starts, so that a long run is not tried again
// from each of its blanks.
const ATTRIBUTE = /(?<!\s)(\s+)([^\s=/<>]+)(\s*=\s*(?:"[^"]*"|'[^']*'|[^\s"'<>]+))?/g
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

// The diagram's images come with it: an image from another server would tell that server when
// the graph was looked at. So an address in a style (`url()`) keeps only inline data or a
// fragment of the image itself, imports and image sets are refused, and an element's image
// source or reference keeps only the same.
const keptAddress = (address: string) => /^\s*(?:#|data:)/i.test(address)

// CSS escapes read as the characters they stand for, so that none can spell a `url(` past the
// check below.
function unescapeCss(css: string): string {
  return css.replace(/\\(?:([0-9a-fA-F]{1,6})[ \t\n\f\r]?|([^\n]))/g, (_, hex: string | undefined, char: string | undefined) => {
    if (char !== undefined) return char
    const code = parseInt(hex!, 16)
    return code > 0 && code <= 0x10ffff && !(code >= 0xd800 && code <= 0xdfff) ? String.fromCodePoint(code) : '\ufffd'
  })
}

// The blanks after "url(" are taken whole, never given back for the address's blanks to take
// instead: a long run of them is read once.
const URL_REF = /url\((?=(\s*))\1(?:"([^"]*)"|'([^']*)'|([^\s"'()]*))\s*\)/gi

export function dataOnlyCss(css: string): string {
  const text = css.includes('\\') ? unescapeCss(css) : css
  return text
    .replace(URL_REF, (whole, _blanks: string, a?: string, b?: string, c?: string) => (keptAddress(a ?? b ?? c ?? '') ? whole : 'none'))
    .replace(/@import/gi, '@refused-import')
    .replace(/image-set\(/gi, 'refused-image-set(')
}

// What an attribute may keep of its value: null when it names an image elsewhere.
function keptValue(el: Element, name: string, value: string): string | null {
  const local = name.toLowerCase().replace(/^.*:/, '')
  if (local === 'srcset') return null
  if (local === 'src' || local === 'poster' || local === 'background') return keptAddress(value) ? value : null
  // A link's address is only followed when clicked; any other reference is fetched.
  if (local === 'href') return el.localName.toLowerCase() === 'a' || keptAddress(value) ? value : null
  if (local === 'style' || local === HIDDEN_ATTRIBUTE) return dataOnlyCss(value)
  // A paint or filter reference ("url(...)") in a presentation attribute.
  return /url\(|image-set|@import/i.test(value.includes('\\') ? unescapeCss(value) : value) ? dataOnlyCss(value) : value
}

function keepImagesInline(root: Element | DocumentFragment): void {
  const all = root instanceof Element ? [root, ...Array.from(root.querySelectorAll('*'))] : Array.from(root.querySelectorAll('*'))
  for (const el of all) {
    if (el.localName.toLowerCase() === 'style' || el.localName === HIDDEN_ELEMENT) {
      el.textContent = dataOnlyCss(el.textContent ?? '')
      continue
    }
    for (const attr of Array.from(el.attributes)) {
      const kept = keptValue(el, attr.name, attr.value)
      if (kept === null) el.removeAttributeNode(attr)
      else if (kept !== attr.value) attr.value = kept
    }
  }
}

// A one-pixel transparent picture: an image shape whose source was elsewhere still has a size.
const EMPTY_IMAGE = 'data:image/gif;base64,R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7'

const SVG_NS = 'http://www.w3.org/2000/svg'

// Puts the rendered image into the container. Its styles reach the page only in the forms the
// policy admits (see above). The renderer writes its image as HTML does (a label's line break is
// "<br>", not "<br/>"), so it is read as HTML.
export function placeSvg(container: HTMLElement, svgText: string): SVGSVGElement | null {
  const doc = new DOMParser().parseFromString(hideInlineStyles(svgText), 'text/html')
  const svg = doc.body?.firstElementChild
  if (!svg || svg.nodeName.toLowerCase() !== 'svg') return null
  const styled: Array<[Element, string]> = []
  for (const el of [svg, ...Array.from(svg.querySelectorAll(`[${HIDDEN_ATTRIBUTE}]`))]) {
    const style = el.getAttribute(HIDDEN_ATTRIBUTE)
    if (style === null) continue
    styled.push([el, dataOnlyCss(style)])
    el.removeAttribute(HIDDEN_ATTRIBUTE)
  }
  const sheets: string[] = []
  for (const el of [...Array.from(svg.getElementsByTagName(HIDDEN_ELEMENT)), ...Array.from(svg.querySelectorAll('style'))]) {
    sheets.push(dataOnlyCss(el.textContent ?? ''))
    el.remove()
  }
  for (const script of Array.from(svg.querySelectorAll('script, foreignObject script'))) script.remove()
  dropHandlers(svg)
  keepImagesInline(svg)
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
      const kept = writing ? String(value) : keptValue(this, String(name), String(value))
      if (kept === null) return
      if (!writing && name.toLowerCase() === 'style' && 'style' in this) {
        writing = true
        try {
          ;(this as HTMLElement).style.cssText = kept
        } finally {
          writing = false
        }
        return
      }
      setAttribute.call(this, name, kept)
    }
    const setAttributeNS = Element.prototype.setAttributeNS
    Element.prototype.setAttributeNS = function (this: Element, ns: string | null, name: string, value: string) {
      if (isHandler(String(name).replace(/^.*:/, ''))) return
      const kept = keptValue(this, String(name), String(value))
      if (kept !== null) setAttributeNS.call(this, ns, name, kept)
    }
    // The renderer loads an image node's picture to measure it.
    const imageSource = Object.getOwnPropertyDescriptor(HTMLImageElement.prototype, 'src')
    if (imageSource?.set) {
      Object.defineProperty(HTMLImageElement.prototype, 'src', {
        ...imageSource,
        set(this: HTMLImageElement, address: string) {
          imageSource.set!.call(this, keptAddress(String(address)) ? address : EMPTY_IMAGE)
        },
      })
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
      if (doc.documentElement) {
        dropHandlers(doc.documentElement)
        keepImagesInline(doc.documentElement)
      }
      for (const hidden of Array.from(doc.getElementsByTagName(HIDDEN_ELEMENT))) {
        const sheet = doc.createElementNS(hidden.namespaceURI, 'style')
        if (nonce) setAttribute.call(sheet, 'nonce', nonce)
        sheet.textContent = hidden.textContent
        hidden.replaceWith(sheet)
      }
      return doc
    }
    // Labels are written as markup while the renderer measures them, into the live page: they
    // are read first in a document that loads nothing, and only what is kept is written.
    const innerHtml = Object.getOwnPropertyDescriptor(Element.prototype, 'innerHTML')
    const inert = document.implementation.createHTMLDocument('')
    if (innerHtml?.set && innerHtml.get) {
      Object.defineProperty(Element.prototype, 'innerHTML', {
        ...innerHtml,
        set(this: Element, markup: string) {
          if (this.localName.toLowerCase() === 'style') return innerHtml.set!.call(this, dataOnlyCss(String(markup)))
          const reading = inert.createElementNS(this.namespaceURI, this.localName)
          innerHtml.set!.call(reading, String(markup))
          keepImagesInline(reading)
          innerHtml.set!.call(this, innerHtml.get!.call(reading))
          dropHandlers(this)
        },
      })
    }
    restore = () => {
      if (innerHtml) Object.defineProperty(Element.prototype, 'innerHTML', innerHtml)
      if (imageSource) Object.defineProperty(HTMLImageElement.prototype, 'src', imageSource)
      Element.prototype.setAttributeNS = setAttributeNS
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

// Draws the diagram into the container, or empties it and returns null when the image cannot
// be read: an earlier graph never stands in for this one.
export async function renderDiagram(container: HTMLElement, text: string): Promise<SVGSVGElement | null> {
  const source = dropClickLines(text)
  const mermaid = await loadMermaid()
  const release = admitRendererStyles()
  try {
    const { svg } = await mermaid.render(`vk-graph-${++serial}`, source)
    const placed = placeSvg(container, svg)
    if (!placed) container.replaceChildren()
    return placed
  } catch (e) {
    container.replaceChildren()
    throw e
  } finally {
    release()
  }
}
