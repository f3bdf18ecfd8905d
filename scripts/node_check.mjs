// Whether a Node.js version is one that every package pinned in the lock files accepts (their
// "engines.node" ranges). Runs on old Node.js releases too: plain syntax, no dependencies.
//   node scripts/node_check.mjs [vX.Y.Z]     (default: the version running it)
// Exits 0 when accepted; otherwise names the packages that refuse it and exits 1.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.join(path.dirname(fileURLToPath(import.meta.url)), '..');
const LOCK_FILES = ['frontend/package-lock.json', 'grammars/package-lock.json'];

function parseVersion(text) {
  const m = /^v?(\d+)(?:\.(\d+|[xX*]))?(?:\.(\d+|[xX*]))?(?:[-+].*)?$/.exec(text);
  if (!m) return null;
  const part = (s) => (s === undefined || /^[xX*]$/.test(s) ? null : Number(s));
  return [Number(m[1]), part(m[2]), part(m[3])];
}

function compare(a, b) {
  for (let i = 0; i < 3; i++) if (a[i] !== b[i]) return a[i] < b[i] ? -1 : 1;
  return 0;
}

// The [low, high) bounds of one comparator over full versions; null when unreadable.
function bounds(comparator) {
  const m = /^(\^|~|>=|<=|>|<|=)?\s*(.+)$/.exec(comparator);
  if (!m) return null;
  const op = m[1] || '=';
  const v = parseVersion(m[2]);
  if (!v) return null;
  const [maj, min, pat] = v;
  const low = [maj, min ?? 0, pat ?? 0];
  // The first version past a partial one (18 -> 19.0.0, 18.2 -> 18.3.0).
  const past = min === null ? [maj + 1, 0, 0] : pat === null ? [maj, min + 1, 0] : [maj, min, pat + 1];
  const INF = [Infinity, 0, 0];
  switch (op) {
    case '=': return [low, past];
    case '>=': return [low, INF];
    case '>': return [past, INF];
    case '<': return [[0, 0, 0], low];
    case '<=': return [[0, 0, 0], past];
    case '~': return [low, min === null ? [maj + 1, 0, 0] : [maj, min + 1, 0]];
    case '^': {
      if (maj > 0 || min === null) return [low, [maj + 1, 0, 0]];
      if (min > 0 || pat === null) return [low, [0, min + 1, 0]];
      return [low, [0, 0, pat + 1]];
    }
  }
  return null;
}

// True, false, or null for a range this reader cannot read.
export function satisfies(version, range) {
  const v = parseVersion(version);
  if (!v || v.includes(null)) return null;
  for (const alternative of range.split('||')) {
    let set = alternative.trim().replace(/(\^|~|>=|<=|>|<|=)\s+/g, '$1');
    if (set === '' || set === '*' || /^[xX]$/.test(set)) return true;
    const hyphen = /^(\S+)\s+-\s+(\S+)$/.exec(set);
    if (hyphen) set = `>=${hyphen[1]} <=${hyphen[2]}`;
    let ok = true;
    for (const comparator of set.split(/\s+/)) {
      const b = bounds(comparator);
      if (!b) return null;
      if (compare(v, b[0]) < 0 || compare(v, b[1]) >= 0) ok = false;
    }
    if (ok) return true;
  }
  return false;
}

function main() {
  const version = process.argv[2] || process.version;
  const refusals = [];
  for (const lock of LOCK_FILES) {
    const packages = JSON.parse(fs.readFileSync(path.join(root, lock), 'utf8')).packages || {};
    for (const [name, pkg] of Object.entries(packages)) {
      const range = pkg && pkg.engines && typeof pkg.engines === 'object' ? pkg.engines.node : undefined;
      if (typeof range !== 'string') continue;
      const ok = satisfies(version, range);
      if (ok !== true) {
        const who = name.replace(/^.*node_modules\//, '') || lock;
        refusals.push(`${who} (${range}${ok === null ? ': unreadable' : ''})`);
      }
    }
  }
  if (refusals.length === 0) return 0;
  const shown = refusals.slice(0, 5).join(', ') + (refusals.length > 5 ? `, and ${refusals.length - 5} more` : '');
  console.log(`Node.js ${version} is not accepted by ${shown}`);
  return 1;
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  process.exitCode = main();
}
