// A project's file paths as the files panel shows them: a tree of folders and files.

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
