export interface TreeNode {
  name: string
  path: string
  folder: boolean
  children: TreeNode[]
}

// Folders from every proper prefix, files under their folder; per level folders first, then by
// name in locale order.
export function buildTree(paths: unknown[]): TreeNode[] {
  const top: TreeNode[] = []
  const folders = new Map<string, TreeNode>()
  const sorted = paths.filter((p): p is string => typeof p === 'string' && p !== '').sort()
  for (const path of sorted) {
    const parts = path.split('/')
    let level = top
    for (let i = 0; i < parts.length - 1; i++) {
      const prefix = parts.slice(0, i + 1).join('/')
      let folder = folders.get(prefix)
      if (!folder) {
        folder = { name: parts[i], path: prefix, folder: true, children: [] }
        folders.set(prefix, folder)
        level.push(folder)
      }
      level = folder.children
    }
    level.push({ name: parts[parts.length - 1], path, folder: false, children: [] })
  }
  const order = (nodes: TreeNode[]) => {
    nodes.sort((a, b) => (a.folder !== b.folder ? (a.folder ? -1 : 1) : a.name.localeCompare(b.name)))
    for (const n of nodes) order(n.children)
  }
  order(top)
  return top
}

// "**bold**" after "* " in guideline items.
export function boldMarked(text: string): Array<{ text: string; bold: boolean }> {
  const out: Array<{ text: string; bold: boolean }> = []
  const re = /\* \*\*(.*?)\*\*/g
  let at = 0
  for (let m = re.exec(text); m; m = re.exec(text)) {
    if (m.index > at) out.push({ text: text.slice(at, m.index), bold: false })
    out.push({ text: m[1], bold: true })
    at = m.index + m[0].length
  }
  if (at < text.length) out.push({ text: text.slice(at), bold: false })
  return out
}

export function scoreFraction(value: unknown): number {
  const n = parseFloat(String(value ?? '').split('/')[0])
  return Number.isFinite(n) ? n / 100 : 0
}
