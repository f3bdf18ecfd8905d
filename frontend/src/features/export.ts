type Row = Record<string, any> // eslint-disable-line @typescript-eslint/no-explicit-any

export type ExportFormat = 'xls' | 'json' | 'md'

interface ModelFeature {
  id: string
  title: string
  description: string
  level: string
  status: string
  createdBy: string
  domain: string
  locked: boolean
  intentCount: number
  intents: Array<{ id: string; title: string; description: string }>
  features?: ModelFeature[]
}

function modelOf(f: Row): ModelFeature {
  const intents = (Array.isArray(f.intents) ? f.intents : []).map((i: Row) => ({
    id: String(i.id ?? ''),
    title: String(i.title ?? ''),
    description: String(i.description ?? ''),
  }))
  return {
    id: String(f.id ?? ''),
    title: String(f.title ?? ''),
    description: String(f.description ?? ''),
    level: String(f.level ?? ''),
    status: String(f.status ?? ''),
    createdBy: String(f.createdBy ?? ''),
    domain: String(f.domain ?? ''),
    locked: f.locked === true,
    intentCount: Array.isArray(f.intentIds) ? f.intentIds.length : intents.length,
    intents,
  }
}

export function catalogModel(features: Row[]) {
  const supers = features.filter((f) => f.level === 'super-feature').map((s) => ({
    ...modelOf(s),
    features: features.filter((f) => f.level === 'feature' && f.parentId === s.id).map(modelOf),
  }))
  const topLevel = features.filter((f) => f.level === 'feature' && !f.parentId).map(modelOf)
  return { supers, topLevel, featureCount: features.filter((f) => f.level === 'feature').length }
}

export function catalogJson(features: Row[], origin: string, exportedAt: string): string {
  const m = catalogModel(features)
  return JSON.stringify(
    {
      exportedAt,
      repoOrigin: origin,
      featureCount: m.featureCount,
      superFeatureCount: m.supers.length,
      superFeatures: m.supers,
      topLevelFeatures: m.topLevel,
    },
    null,
    2,
  )
}

const oneLine = (s: string) => s.replace(/\r?\n/g, ' ').trim()
const intentTitle = (i: { id: string; title: string }) => (i.title ? oneLine(i.title) : `(intent ${i.id.slice(-6)})`)

function featureBlock(f: ModelFeature): string[] {
  const facts = [`status: ${f.status}`, `created by: ${f.createdBy}`]
  if (f.domain) facts.push(`domain: ${f.domain}`)
  if (f.locked) facts.push('locked')
  const out = [`### ${oneLine(f.title)}`, `_${facts.join(' · ')}_`]
  if (f.description.trim()) out.push('', oneLine(f.description))
  out.push('')
  if (f.intents.length) out.push(`**Intents (${f.intents.length}):**`, ...f.intents.map((i) => `- ${intentTitle(i)}`))
  else out.push('_No intents in this feature._')
  return out
}

export function catalogMarkdown(features: Row[], origin: string, date: string): string {
  const m = catalogModel(features)
  const out = ['# Feature Catalog', `_${origin || 'Unknown repo'} · exported ${date} · ${m.featureCount} features_`]
  for (const s of m.supers) {
    out.push('', '---', '', `## ${oneLine(s.title)} _(super-feature)_`)
    if (s.description.trim()) out.push('', oneLine(s.description))
    if (!s.features?.length) out.push('', '_No features under this group._')
    for (const f of s.features ?? []) out.push('', ...featureBlock(f))
  }
  if (m.topLevel.length) {
    out.push('', '---', '', '## Top-level features')
    for (const f of m.topLevel) out.push('', ...featureBlock(f))
  }
  return out.join('\n') + '\n'
}

const xml = (s: string) =>
  s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;').replace(/'/g, '&apos;')
const cell = (v: string | number, header = false) =>
  `<Cell${header ? ' ss:StyleID="hdr"' : ''}><Data ss:Type="${typeof v === 'number' ? 'Number' : 'String'}">${typeof v === 'number' ? v : xml(v)}</Data></Cell>`
const row = (cells: Array<string | number>, header = false) => `<Row>${cells.map((c) => cell(c, header)).join('')}</Row>`

export function catalogSpreadsheet(features: Row[]): string {
  const m = catalogModel(features)
  const parentTitle = new Map<string, string>()
  for (const s of m.supers) for (const f of s.features ?? []) parentTitle.set(f.id, s.title)
  const all = [...m.supers.flatMap((s) => s.features ?? []), ...m.topLevel]
  return [
    '<?xml version="1.0"?>',
    '<?mso-application progid="Excel.Sheet"?>',
    '<Workbook xmlns="urn:schemas-microsoft-com:office:spreadsheet" xmlns:ss="urn:schemas-microsoft-com:office:spreadsheet">',
    '<Styles><Style ss:ID="hdr"><Font ss:Bold="1"/></Style></Styles>',
    '<Worksheet ss:Name="Features"><Table>',
    row(['Super-feature', 'Feature', 'Description', 'Status', 'Created by', 'Domain', 'Locked', 'Intent count', 'Intents'], true),
    ...all.map((f) =>
      row([
        parentTitle.get(f.id) ?? '', f.title, f.description, f.status, f.createdBy, f.domain, f.locked ? 'yes' : 'no',
        f.intentCount, f.intents.map(intentTitle).join('; '),
      ]),
    ),
    '</Table></Worksheet>',
    '<Worksheet ss:Name="Super-features"><Table>',
    row(['Super-feature', 'Description', 'Status', 'Child features'], true),
    ...m.supers.map((s) => row([s.title, s.description, s.status, s.features?.length ?? 0])),
    '</Table></Worksheet>',
    '</Workbook>',
  ].join('\n')
}

// "git@host:team/app.git" -> "app"; nothing usable -> "catalog".
export function exportSlug(origin: string): string {
  const cut = Math.max(origin.lastIndexOf('/'), origin.lastIndexOf(':'))
  const slug = origin
    .slice(cut + 1)
    .replace(/\.git$/, '')
    .replace(/[^A-Za-z0-9._-]+/g, '-')
    .replace(/^-+|-+$/g, '')
  return slug || 'catalog'
}

export const EXPORT_FILTERS: Record<ExportFormat, string> = { xls: 'Excel', json: 'JSON', md: 'Markdown' }

export function exportName(origin: string, format: ExportFormat): string {
  return `velk-features-${exportSlug(origin)}.${format}`
}
