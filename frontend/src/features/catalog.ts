type Row = Record<string, any> // eslint-disable-line @typescript-eslint/no-explicit-any

export type Filter = 'all' | 'active' | 'auto' | 'multi' | 'dead'
export const FILTERS: Array<[Filter, string]> = [
  ['all', 'All'], ['active', 'Active'], ['auto', 'Auto'], ['multi', 'Multi-feature'], ['dead', 'Candidate dead'],
]

export function intentIdsOf(f: Row): string[] {
  if (Array.isArray(f.intentIds)) return f.intentIds.map(String)
  return Array.isArray(f.intents) ? f.intents.map((i: Row) => String(i.id)) : []
}

// The feature filter as a predicate over features of level "feature".
export function featurePredicate(filter: Filter, features: Row[], label: (id: string) => string): (f: Row) => boolean {
  if (filter === 'active') return (f) => f.status === 'active'
  if (filter === 'auto') return (f) => f.createdBy === 'auto'
  if (filter === 'multi') {
    const counts = new Map<string, number>()
    for (const f of features.filter((x) => x.level === 'feature')) {
      for (const id of new Set(intentIdsOf(f))) counts.set(id, (counts.get(id) ?? 0) + 1)
    }
    return (f) => intentIdsOf(f).some((id) => (counts.get(id) ?? 0) >= 2)
  }
  if (filter === 'dead') {
    return (f) => {
      const ids = intentIdsOf(f)
      return ids.length === 1 && /\b(initial|wip|experimental)\b/i.test(label(ids[0]))
    }
  }
  return () => true
}

// Split groups after removing one: later names move up and their intents with them; the
// removed group's intents, and any beyond the last group, go to group 1.
export function removeSplitGroup(names: string[], assignment: Record<string, number>, index: number) {
  if (names.length <= 2) return { names, assignment }
  const nextNames = names.filter((_, i) => i !== index)
  const next: Record<string, number> = {}
  for (const [id, g] of Object.entries(assignment)) {
    const moved = g > index ? g - 1 : g
    next[id] = g === index || moved >= nextNames.length ? 0 : moved
  }
  return { names: nextNames, assignment: next }
}

// A breadcrumb title cut to 48 characters, "…" being the 48th.
export function crumb(title: string): string {
  return title.length > 48 ? title.slice(0, 47) + '…' : title
}

export const STATUS_LABELS: Record<string, string> = {
  active: 'Active', committed: 'Committed', pushed: 'Pushed', done: 'Done', abandoned: 'Abandoned', superseded: 'Superseded', draft: 'Draft',
}
