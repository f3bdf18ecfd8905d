import { describe, expect, it } from 'vitest'
import { crumb, featurePredicate, removeSplitGroup } from '../../src/features/catalog'
import { catalogJson, catalogMarkdown, catalogSpreadsheet, exportName } from '../../src/features/export'

const features = [
  { id: 's1', level: 'super-feature', title: 'Sync', status: 'active', createdBy: 'auto', category: 'data', description: 'All sync' },
  { id: 'f1', level: 'feature', parentId: 's1', title: 'Upload', status: 'active', createdBy: 'auto', domain: 'net', intentIds: ['i1', 'i2'], intents: [{ id: 'i1', title: 'WIP spike' }, { id: 'i2', title: '' }] },
  { id: 'f2', level: 'feature', title: 'Cache\nlayer', status: 'deprecated', createdBy: 'user', locked: true, intentIds: ['i2'], intents: [{ id: 'i2', title: '' }] },
  { id: 'f3', level: 'feature', title: 'Spike', status: 'active', createdBy: 'user', intentIds: ['i3'], intents: [{ id: 'i3', title: 'WIP spike' }] },
  { id: 'f4', level: 'feature', title: 'Wipe', status: 'active', createdBy: 'user', intentIds: ['i4'], intents: [{ id: 'i4', title: 'wipe cache' }] },
]
const label = (id: string) => features.flatMap((f) => f.intents ?? []).find((i) => i.id === id)?.title ?? ''

describe('feature filters', () => {
  it.each([
    ['active', ['f1', 'f3', 'f4']],
    ['auto', ['f1']],
    ['multi', ['f1', 'f2']],
    ['dead', ['f3']],
  ] as const)('%s keeps %j', (filter, ids) => {
    const keep = featurePredicate(filter, features, label)
    expect(features.filter((f) => f.level === 'feature' && keep(f)).map((f) => f.id)).toEqual(ids)
  })
})

describe('split groups', () => {
  // Each intent stays with its group's name; those of the removed group go to group 1.
  it.each([
    ['the last', 2, { i1: 2, i2: 1, i3: 0 }, { i1: 0, i2: 1, i3: 0 }],
    ['a middle', 1, { i1: 1, i2: 2, i3: 0 }, { i1: 0, i2: 1, i3: 0 }],
    ['the first', 0, { i1: 0, i2: 1, i3: 2 }, { i1: 0, i2: 0, i3: 1 }],
  ] as const)('removing %s group', (_, index, before, after) => {
    const out = removeSplitGroup(['A', 'B', 'C'], { ...before }, index)
    expect(out.names).toEqual(['A', 'B', 'C'].filter((_, i) => i !== index))
    expect(out.assignment).toEqual(after)
  })

  it('keeps two groups at least', () => {
    expect(removeSplitGroup(['A', 'B'], { i1: 1 }, 1)).toEqual({ names: ['A', 'B'], assignment: { i1: 1 } })
  })
})

describe('catalog export', () => {
  it('suggests file names from the origin', () => {
    expect(exportName('git@github.com:team/app.git', 'json')).toBe('velk-features-app.json')
    expect(exportName('https://host/x/My Repo!!', 'md')).toBe('velk-features-My-Repo.md')
    expect(exportName('', 'xls')).toBe('velk-features-catalog.xls')
  })

  it('writes the Markdown catalog', () => {
    const md = catalogMarkdown(features, 'git@h:t/a.git', '13/12/2026')
    expect(md.startsWith('# Feature Catalog\n_git@h:t/a.git · exported 13/12/2026 · 4 features_\n\n---\n\n## Sync _(super-feature)_\n\nAll sync\n\n### Upload\n_status: active · created by: auto · domain: net_\n\n**Intents (2):**\n- WIP spike\n- (intent i2)')).toBe(true)
    expect(md).toContain('## Top-level features\n\n### Cache layer\n_status: deprecated · created by: user · locked_')
    expect(md.endsWith('\n')).toBe(true)
  })

  it('writes JSON and a spreadsheet with escaped text cells', () => {
    const json = JSON.parse(catalogJson(features, 'o', 'now'))
    expect([json.featureCount, json.superFeatureCount, json.superFeatures[0].features[0].id, json.topLevelFeatures.length]).toEqual([4, 1, 'f1', 3])
    const xls = catalogSpreadsheet([...features, { id: 'f5', level: 'feature', title: 'A & <B>', status: 'active', createdBy: 'user' }])
    expect(xls.split('\n')[1]).toBe('<?mso-application progid="Excel.Sheet"?>')
    expect(xls).toContain('<Data ss:Type="String">A &amp; &lt;B&gt;</Data>')
    expect(xls).toContain('<Cell><Data ss:Type="Number">2</Data></Cell>')
    expect(xls).toContain('<Cell ss:StyleID="hdr"><Data ss:Type="String">Super-feature</Data></Cell>')
  })

  it('cuts breadcrumb titles to 48 characters', () => {
    expect(crumb('x'.repeat(60))).toBe('x'.repeat(47) + '…')
    expect(crumb('short')).toBe('short')
  })
})
