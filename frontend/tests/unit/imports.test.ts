import { describe, expect, it } from 'vitest'
import { readFileSync, readdirSync, statSync } from 'node:fs'
import { dirname, join, relative, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'

const SRC = resolve(dirname(fileURLToPath(import.meta.url)), '../../src')
// Static, type-only, re-exporting and lazy imports alike: a lower layer that names a higher
// one only in a type or a lazy import still ties the two together.
const IMPORT = /(?:import|export)\s+(?:type\s+)?(?:[\w*{}\s,$]+?\s+from\s+)?['"](\.[^'"]*)['"]|import\s*\(\s*['"](\.[^'"]*)['"]\s*\)/g

function sources(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name)
    return statSync(path).isDirectory() ? sources(path) : /\.(ts|vue)$/.test(name) ? [path] : []
  })
}

function importGraph(): Map<string, string[]> {
  const files = new Set(sources(SRC))
  const graph = new Map<string, string[]>()
  for (const file of files) {
    const text = readFileSync(file, 'utf8').replace(/\/\*[\s\S]*?\*\//g, '').replace(/^\s*\/\/.*$/gm, '')
    const targets = [...text.matchAll(IMPORT)].map((m) => {
      const base = resolve(dirname(file), m[1] ?? m[2])
      return [base, `${base}.ts`, `${base}.vue`, join(base, 'index.ts')].find((p) => files.has(p))
    })
    graph.set(file, targets.filter((t): t is string => t !== undefined))
  }
  return graph
}

// Each import that closes a circle, with the road round it.
function circles(graph: Map<string, string[]>): string[] {
  const found: string[] = []
  const state = new Map<string, 'open' | 'done'>()
  const road: string[] = []
  const visit = (file: string) => {
    state.set(file, 'open')
    road.push(file)
    for (const next of graph.get(file) ?? []) {
      if (state.get(next) === 'open') found.push([...road.slice(road.indexOf(next)), next].map((f) => relative(SRC, f)).join(' → '))
      else if (!state.has(next)) visit(next)
    }
    road.pop()
    state.set(file, 'done')
  }
  for (const file of [...graph.keys()].sort()) if (!state.has(file)) visit(file)
  return found
}

describe('front-end layers', () => {
  it('has no import circle', () => {
    const graph = importGraph()
    expect(graph.get(join(SRC, 'main.ts'))?.length).toBeGreaterThan(0)
    expect(circles(graph)).toEqual([])
  })
})
