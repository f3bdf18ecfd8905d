import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { reactive } from 'vue'
import { FakeShell, makeBridge } from './fakes'
import { isTypingTarget, moveInList } from '../../src/frame/keys'
import { opensProjectOnSwitch } from '../../src/frame/navigation'
import { plainText } from '../../src/text/formatted'
import { hideInlineStyles, placeSvg } from '../../src/text/diagram'
import SearchResults from '../../src/components/home/SearchResults.vue'
import DecisionList from '../../src/components/intents/DecisionList.vue'
import { useProjectStore } from '../../src/stores/project'
import { useUserStore } from '../../src/stores/user'
import LanguageMenu from '../../src/components/LanguageMenu.vue'
import { fakeCore, flushPromises, freshPinia, mountScreen } from './screens'

// The diagram renderer stands in for the real one: it writes a style attribute and a style
// element the way the real one does while it draws, and reports what it saw.
const seen: { nonce: string | null; inline: string; attribute: string | null; handlers: string[] } = { nonce: null, inline: '', attribute: null, handlers: [] }
vi.mock('mermaid', () => ({
  default: {
    initialize: () => {},
    render: async (id: string) => {
      const box = document.createElement('div')
      box.setAttribute('style', 'font-family: Play; max-width: 200px')
      const style = document.createElement('style')
      document.body.append(box, style)
      seen.nonce = style.getAttribute('nonce')
      seen.inline = box.style.maxWidth
      seen.attribute = box.getAttribute('style')
      // A label from the diagram text, measured in the page as the real renderer does.
      const label = document.createElement('div')
      label.innerHTML = '<img src="x" onerror="globalThis.ran = 1"><span onmouseover="x()">A</span>'
      label.firstElementChild?.setAttribute('onload', 'y()')
      seen.handlers = Array.from(label.querySelectorAll('*')).flatMap((el) => el.getAttributeNames().filter((n) => n.startsWith('on')))
      box.remove()
      style.remove()
      return { svg: `<svg xmlns="http://www.w3.org/2000/svg" id="${id}"><g style="opacity: 0.5"/></svg>` }
    },
  },
}))

function list(count: number): HTMLElement {
  const ul = document.createElement('ul')
  for (let i = 0; i < count; i++) {
    const li = document.createElement('li')
    const button = document.createElement('button')
    button.setAttribute('data-list-item', '')
    button.textContent = `item ${i}`
    li.append(button)
    ul.append(li)
  }
  ul.addEventListener('keydown', moveInList)
  document.body.append(ul)
  return ul
}

afterEach(() => document.body.replaceChildren())

describe('keyboard movement in lists', () => {
  it.each([
    ['ArrowDown', 1, 2],
    ['ArrowDown', 3, 3],
    ['ArrowUp', 1, 0],
    ['ArrowUp', 0, 0],
    ['Home', 2, 0],
    ['End', 1, 3],
  ])('%s from item %i focuses item %i', (key, from, to) => {
    const ul = list(4)
    const items = ul.querySelectorAll('button')
    items[from].focus()
    const event = new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true })
    items[from].dispatchEvent(event)
    expect(document.activeElement).toBe(items[to])
    expect(event.defaultPrevented).toBe(true)
  })

  it('leaves other keys, modified keys and keys already handled alone', () => {
    const ul = list(3)
    const items = ul.querySelectorAll('button')
    for (const init of [{ key: 'Tab' }, { key: 'ArrowDown', altKey: true }, { key: 'ArrowDown', shiftKey: true }]) {
      items[0].focus()
      const event = new KeyboardEvent('keydown', { ...init, bubbles: true, cancelable: true })
      items[0].dispatchEvent(event)
      expect(document.activeElement).toBe(items[0])
      expect(event.defaultPrevented).toBe(false)
    }
    // A nested list moved already: the outer one must not move a second time.
    items[0].addEventListener('keydown', (e) => e.preventDefault())
    items[0].dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowDown', bubbles: true, cancelable: true }))
    expect(document.activeElement).toBe(items[0])
  })

  it('tells fields being typed in from other targets', () => {
    const make = (html: string) => {
      const host = document.createElement('div')
      host.innerHTML = html
      document.body.append(host)
      return host.firstElementChild
    }
    const cases: Array<[string, boolean]> = [
      ['<input type="text">', true],
      ['<input type="password">', true],
      ['<input type="search">', true],
      ['<input type="number">', true],
      ['<textarea></textarea>', true],
      ['<select><option>a</option></select>', true],
      ['<input type="checkbox">', false],
      ['<input type="radio">', false],
      ['<button>b</button>', false],
      ['<div>text</div>', false],
    ]
    for (const [html, typing] of cases) expect([html, isTypingTarget(make(html))]).toEqual([html, typing])
    expect(isTypingTarget(null)).toBe(false)
  })
})

describe('following the editor to another project', () => {
  it.each([
    // path, origin changed, focus in a field, navigates
    // Home and orchestration follow the project themselves: the user stays on them.
    ['/', false, false, false],
    ['/', true, false, false],
    ['/orchestration', true, false, false],
    ['/orchestration', false, false, false],
    ['/about', true, false, true],
    ['/about', false, false, false],
    ['/about', true, true, false],
    ['/project', true, false, false],
    ['/settings', true, false, false],
    ['/profile', true, false, false],
    ['/bugs', true, false, false],
    ['/', true, true, false],
    ['/orchestration', true, true, false],
  ])('from %s (origin changed: %s, typing: %s) navigates: %s', (path, changed, typing, navigates) => {
    const focused = document.createElement(typing ? 'input' : 'button')
    expect(opensProjectOnSwitch(path, changed, focused)).toBe(navigates)
  })

  it('stays on the settings and orchestration screens, and on any screen while a field is being typed in', async () => {
    setActivePinia(createPinia())
    let path = '/settings'
    const { bridge, host } = makeBridge(new FakeShell(), { currentPath: () => path })
    const project = (origin: string) => ({ domain: 'code', action: 'active-path', data: { root: `/r/${origin}`, origin: `git@h:t/${origin}.git` } })
    await bridge.handleMessage(project('a'))
    expect(useProjectStore().project?.root).toBe('/r/a')
    expect(host.navigate).not.toHaveBeenCalled()

    path = '/orchestration'
    const field = document.createElement('input')
    document.body.append(field)
    field.focus()
    await bridge.handleMessage(project('b'))
    expect(host.navigate).not.toHaveBeenCalled()

    field.blur()
    await bridge.handleMessage(project('c'))
    expect(host.navigate).not.toHaveBeenCalled()

    path = '/about'
    await bridge.handleMessage(project('d'))
    expect(host.navigate).toHaveBeenCalledWith('/project')
  })
})

describe('search results', () => {
  function results() {
    const store = reactive({
      query: 'parser',
      groups: [
        {
          origin: 'o',
          intents: [{ _id: 'i1', title: 'Cache the parser', status: 'active', description: '## Goal\nKeep `Parser::load` results.\n\n```mermaid\ngraph TD; A-->B\n```' }],
          decisions: [{ decisionId: 'd1', decisionType: 'tradeoff', summary: 'Keep it', rationale: '**Memory** is cheap <b>now</b>.' }],
        },
      ],
      isSearching: false,
      error: null,
      expanded: {} as Record<string, boolean>,
      collapsedProjects: {},
      scrollTop: 0,
      clear: vi.fn(),
      retry: vi.fn(async () => {}),
      toggleRow(key: string) {
        this.expanded[key] = !this.expanded[key]
      },
      toggleProject: vi.fn(),
    })
    const wrapper = mount(SearchResults, { props: { store }, attachTo: document.body })
    return { store, wrapper }
  }

  it('shows previews as plain text and opened rows as rendered text', async () => {
    const { wrapper } = results()
    const previews = wrapper.findAll('.vk-preview').map((p) => p.text())
    expect(previews[0]).toBe('Goal Keep Parser::load results. graph TD; A-->B')
    // Raw HTML stays text here, as it does in every rendered text of the page.
    expect(previews[1]).toBe('Memory is cheap <b>now</b>.')
    expect(wrapper.find('.vk-preview b').exists()).toBe(false)
    expect(wrapper.text()).not.toContain('##')
    expect(wrapper.text()).not.toContain('```')
    await wrapper.get('.vk-search-row .vk-row-button').trigger('click')
    const opened = wrapper.get('.vk-search-row .vk-formatted')
    expect(opened.text()).toMatch(/^Goal/)
    expect(opened.text()).not.toContain('##')
    expect(opened.find('pre code').text()).toContain('graph TD;')
  })

  it('closes on Escape except when another field or a dialog takes it', () => {
    const { store, wrapper } = results()
    const outside = document.createElement('div')
    outside.innerHTML = '<input id="elsewhere"><div role="dialog"><button id="in-dialog">x</button></div>'
    document.body.append(outside)
    const escape = (target: Element) => target.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }))

    escape(document.getElementById('elsewhere')!)
    escape(document.getElementById('in-dialog')!)
    expect(store.clear).not.toHaveBeenCalled()

    escape(wrapper.get('.vk-row-button').element)
    expect(store.clear).toHaveBeenCalledTimes(1)
    escape(document.body)
    expect(store.clear).toHaveBeenCalledTimes(2)
  })
})

describe('plain text of Markdown', () => {
  it.each([
    ['', ''],
    ['plain words', 'plain words'],
    ['# Title\n\nBody *em* and `code`.', 'Title Body em and code.'],
    ['- one\n- two', 'one two'],
    ['a <script>alert(1)</script> b', 'a <script>alert(1)</script> b'],
    ['[link](http://x) and ![pic](p.png)', 'link and pic'],
  ])('%j reads %j', (text, plain) => {
    expect(plainText(text)).toBe(plain)
  })
})

describe('decision rows', () => {
  beforeEach(() => setActivePinia(createPinia()))

  it('carry the date, so that decisions of different days tell apart', () => {
    const wrapper = mount(DecisionList, {
      props: {
        decisions: [
          { id: 'a', type: 'fork', summary: 'Early', timestamp: '2026-11-17T00:00:00Z' },
          { id: 'b', type: 'fork', summary: 'Late', timestamp: '2026-12-11T00:00:00Z' },
        ],
      },
    })
    const times = wrapper.findAll('.vk-row-head .vk-muted').map((s) => s.text())
    expect(times).toHaveLength(2)
    expect(times[0]).not.toBe(times[1])
    expect(times[0]).toMatch(/2026/)
    expect(times[0]).toMatch(/Dec/)
    expect(times[1]).toMatch(/Nov/)
  })

  it('are buttons that say whether they are open', async () => {
    const wrapper = mount(DecisionList, { props: { decisions: [{ id: 'a', type: 'fork', summary: 'S', rationale: 'R', timestamp: '2026-12-11T09:00:00Z' }] } })
    const head = wrapper.get('.vk-row-head')
    expect(head.element.tagName).toBe('BUTTON')
    expect(head.attributes('aria-expanded')).toBe('false')
    await head.trigger('click')
    expect(head.attributes('aria-expanded')).toBe('true')
    expect(wrapper.text()).toContain('Rationale')
  })
})

describe('diagram rendering under the page policy', () => {
  it('hands the renderer styles the policy admits, and puts everything back afterwards', async () => {
    const meta = document.createElement('meta')
    meta.setAttribute('property', 'csp-nonce')
    meta.setAttribute('nonce', 'n0nce')
    document.head.append(meta)
    const setAttribute = Element.prototype.setAttribute
    const createElement = document.createElement
    try {
      const { renderDiagram } = await import('../../src/text/diagram')
      const container = document.createElement('div')
      document.body.append(container)
      const svg = await renderDiagram(container, 'graph TD; A-->B')
      expect(seen).toEqual({ nonce: 'n0nce', inline: '200px', attribute: 'font-family: Play; max-width: 200px;', handlers: [] })
      expect((svg!.querySelector('g') as unknown as HTMLElement).style.opacity).toBe('0.5')
      expect(Element.prototype.setAttribute).toBe(setAttribute)
      expect(document.createElement).toBe(createElement)
    } finally {
      meta.remove()
    }
  })
})

describe('markup parsed without inline styles', () => {
  it.each([
    ['<g style="opacity: 0.5"/>', '<g data-vk-style="opacity: 0.5"/>'],
    ["<div class='x' STYLE='a:b'>t</div>", "<div class='x' data-vk-style='a:b'>t</div>"],
    ['<svg><style>#a &gt; .b { fill: red }</style></svg>', '<svg><vk-style>#a &gt; .b { fill: red }</vk-style></svg>'],
    // Text and attribute values that merely read like styles stay as they are.
    ['<p>say style="x" here</p>', '<p>say style="x" here</p>'],
    ['<a title=" style=&quot;x&quot;">l</a>', '<a title=" style=&quot;x&quot;">l</a>'],
    ['<styles>x</styles>', '<styles>x</styles>'],
    ['<g data-style="k"/>', '<g data-style="k"/>'],
  ])('%s', (markup, hidden) => {
    expect(hideInlineStyles(markup)).toBe(hidden)
  })

  it('places an image without event-handler attributes, however they are written', () => {
    const container = document.createElement('div')
    document.body.append(container)
    const svg = placeSvg(
      container,
      '<svg xmlns="http://www.w3.org/2000/svg" onload="a()"><g ONCLICK="b()"><foreignObject><div xmlns="http://www.w3.org/1999/xhtml">' +
        '<img src="x" onerror="c()"/><span onMouseOver="d()" title="onerror=e()">A</span></div></foreignObject></g></svg>',
    )!
    const names = [svg, ...Array.from(svg.querySelectorAll('*'))].flatMap((el) => el.getAttributeNames())
    expect(names.filter((n) => n.toLowerCase().startsWith('on'))).toEqual([])
    expect(svg.querySelector('span')?.getAttribute('title')).toBe('onerror=e()')
  })

  it('leaves style elements alone when asked to', () => {
    expect(hideInlineStyles('<svg><style>a{}</style><g style="x:y"/></svg>', { elements: false })).toBe('<svg><style>a{}</style><g data-vk-style="x:y"/></svg>')
  })

  it('places an image with its styles given back through the style object and a style element with the nonce', () => {
    const meta = document.createElement('meta')
    meta.setAttribute('property', 'csp-nonce')
    meta.setAttribute('nonce', 'n1')
    document.head.append(meta)
    try {
      const container = document.createElement('div')
      document.body.append(container)
      // As the renderer's sanitiser hands it over: attributes renamed, the style element kept.
      const svg = placeSvg(
        container,
        '<svg xmlns="http://www.w3.org/2000/svg" style="max-width: 90px"><style>.a { fill: red }</style><g data-vk-style="opacity: 0.5"/><g style="opacity: 0.25"/></svg>',
      )!
      const sheets = svg.querySelectorAll('style')
      expect(sheets).toHaveLength(1)
      expect(sheets[0].getAttribute('nonce')).toBe('n1')
      expect(sheets[0].textContent).toBe('.a { fill: red }')
      expect((svg as unknown as HTMLElement).style.maxWidth).toBe('90px')
      const groups = svg.querySelectorAll('g')
      expect([(groups[0] as unknown as HTMLElement).style.opacity, (groups[1] as unknown as HTMLElement).style.opacity]).toEqual(['0.5', '0.25'])
      expect(svg.querySelector('[data-vk-style], vk-style')).toBeNull()
    } finally {
      meta.remove()
    }
  })
})

describe('language menu', () => {
  it('moves through the languages with the arrow keys, Home and End', async () => {
    const pinia = freshPinia()
    fakeCore({})
    useUserStore().preferredLanguage = 'ja'
    const { wrapper } = await mountScreen(LanguageMenu, { pinia })
    await wrapper.get('[data-test=language-button]').trigger('click')
    // The menu's code comes with the first click.
    await vi.waitFor(() => expect(document.querySelectorAll('[role=menuitemradio]').length).toBeGreaterThan(2), { timeout: 15000 })
    const items = Array.from(document.querySelectorAll<HTMLElement>('[role=menuitemradio]'))
    const at = () => items.indexOf(document.activeElement as HTMLElement)
    const chosen = items.findIndex((i) => i.getAttribute('data-lang') === 'ja')
    expect(items[chosen].hasAttribute('autofocus')).toBe(true)
    expect(items.filter((i) => i.hasAttribute('autofocus'))).toHaveLength(1)
    items[chosen].focus()
    const press = (key: string) => document.activeElement!.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true }))
    const cases: Array<[string, number]> = [['ArrowDown', chosen + 1], ['Home', 0], ['ArrowUp', 0], ['End', items.length - 1], ['ArrowUp', items.length - 2]]
    for (const [key, want] of cases) {
      press(key)
      expect(at(), key).toBe(want)
    }
    wrapper.unmount()
  })
})
