import { beforeEach, describe, expect, it, vi } from 'vitest'
import { mount } from '@vue/test-utils'
import { dataOnlyCss, hideInlineStyles, placeSvg, renderDiagram } from '../../src/text/diagram'
import CodeGraph from '../../src/components/project/CodeGraph.vue'
import { flushPromises } from './screens'

// The renderer, answering with the image (or failure) the test puts next.
const next: { svg?: string; error?: Error } = {}
vi.mock('mermaid', () => ({
  default: {
    initialize: () => undefined,
    render: async () => {
      if (next.error) throw next.error
      return { svg: next.svg }
    },
  },
}))

beforeEach(() => {
  next.svg = undefined
  next.error = undefined
})

const SVG = (label: string) =>
  `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 10 10" style="max-width: 90px"><g class="node"><foreignObject width="10" height="10"><div xmlns="http://www.w3.org/1999/xhtml" style="display: table"><span class="nodeLabel"><p>${label}</p></span></div></foreignObject></g></svg>`

// Two million blanks: read once they take milliseconds, read again from each blank they would
// take hours.
const BLANKS = ' '.repeat(2_000_000)

describe('diagram markup', () => {
  it.each([
    ['a tag of blanks', `<a${BLANKS}>`, `<a${BLANKS}>`],
    ['a style after blanks', `<a${BLANKS}style="fill: red"${BLANKS}>`, `<a${BLANKS}data-vk-style="fill: red"${BLANKS}>`],
    ['an attribute with blanks around its "="', `<a b${BLANKS}=${BLANKS}"c" style="x">`, `<a b${BLANKS}=${BLANKS}"c" data-vk-style="x">`],
  ])('hides the styles of %s, reading the blanks once', (_, markup, hidden) => {
    expect(hideInlineStyles(markup)).toBe(hidden)
  })

  it.each([
    ['an open reference of blanks', `a { b: url(${BLANKS}`, `a { b: url(${BLANKS}`],
    ['a reference elsewhere amid blanks', `a { b: url(${BLANKS}"https://x.test/i.png"${BLANKS}) }`, 'a { b: none }'],
    ['inline data amid blanks', `a { b: url(${BLANKS}data:image/png;base64,AA${BLANKS}) }`, `a { b: url(${BLANKS}data:image/png;base64,AA${BLANKS}) }`],
  ])('keeps only inline images of %s, reading the blanks once', (_, css, kept) => {
    expect(dataOnlyCss(css)).toBe(kept)
  })

  // The renderer writes labels as HTML does: line breaks and pictures as unclosed tags.
  it.each([
    ['<br>', 'one<br>two', 'onetwo'],
    ['<br/>', 'one<br/>two', 'onetwo'],
    ['<img>', 'one<img src="https://x.test/i.png">two', 'onetwo'],
  ])('places an image whose label holds %s', (_, label, text) => {
    const container = document.createElement('div')
    const placed = placeSvg(container, SVG(label))
    expect(placed).not.toBeNull()
    expect(container.querySelector('parsererror')).toBeNull()
    expect(container.querySelector('.nodeLabel')?.textContent).toBe(text)
    expect((placed as unknown as HTMLElement).style.maxWidth).toBe('90px')
    // A picture from elsewhere keeps no address.
    expect(container.querySelector('img')?.getAttribute('src') ?? null).toBeNull()
  })
})

describe('the code graph', () => {
  it('empties itself and says so when a new graph cannot be drawn, never showing the old one', async () => {
    const container = document.createElement('div')
    next.svg = SVG('first')
    expect(await renderDiagram(container, 'graph TD; A-->B')).not.toBeNull()
    expect(container.textContent).toContain('first')
    next.svg = '<div>no image here</div>'
    expect(await renderDiagram(container, 'graph TD; A-->C')).toBeNull()
    expect(container.childNodes).toHaveLength(0)

    next.svg = SVG('second')
    const graph = mount(CodeGraph, { props: { diagram: 'graph TD; A-->B' }, attachTo: document.body })
    await flushPromises()
    expect(graph.text()).toContain('second')
    expect(graph.find('[data-test=graph-failed]').exists()).toBe(false)
    next.error = new Error('Parse error on line 2')
    await graph.setProps({ diagram: 'graph TD; A--' })
    await flushPromises()
    expect(graph.text()).not.toContain('second')
    expect(graph.get('[data-test=graph-failed]').text()).toBe('The code graph could not be drawn. Parse error on line 2')
  })

  // Laying out hundreds of nodes holds the page up for seconds: such a graph waits for the user.
  it('holds a graph of hundreds of nodes back with a note until asked to draw it', async () => {
    let drawn = 0
    next.svg = SVG('large')
    const render = vi.spyOn((await import('mermaid')).default, 'render').mockImplementation(async () => {
      drawn++
      return { svg: SVG('large') } as never
    })
    const nodes = Array.from({ length: 400 }, (_, i) => `  n${i}[Node ${i}] --> n${i + 1}`).join('\n')
    const graph = mount(CodeGraph, { props: { diagram: `graph TD\n%% comment\n${nodes}\n  classDef x fill:#fff\n  click n1 call f()` }, attachTo: document.body })
    await flushPromises()
    expect(drawn).toBe(0)
    expect(graph.get('[data-test=graph-held]').text()).toContain('This graph has 400 parts')
    await graph.get('[data-test=graph-draw-anyway]').trigger('click')
    await flushPromises()
    expect(drawn).toBe(1)
    expect(graph.text()).toContain('large')
    expect(graph.find('[data-test=graph-held]').exists()).toBe(false)
    // A small graph after it is drawn at once.
    await graph.setProps({ diagram: 'graph TD; A-->B' })
    await flushPromises()
    expect(drawn).toBe(2)
    render.mockRestore()
  })
})
