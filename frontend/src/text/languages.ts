// A file's language by its extension, and HTML escaping: light enough for any screen, without
// the highlighter and its grammars.

const EXTENSIONS: Record<string, string> = {
  ts: 'typescript', tsx: 'typescript', js: 'javascript', jsx: 'javascript', rs: 'rust', py: 'python', go: 'go',
  java: 'java', kt: 'kotlin', rb: 'ruby', php: 'php', cs: 'csharp', cpp: 'cpp', cc: 'cpp', hpp: 'cpp', c: 'c', h: 'c',
  swift: 'swift', m: 'objectivec', mm: 'objectivec', vue: 'vue', html: 'html', css: 'css', scss: 'scss', sass: 'sass',
  less: 'less', json: 'json', yaml: 'yaml', yml: 'yaml', toml: 'toml', xml: 'xml', md: 'markdown', sh: 'bash',
  bash: 'bash', zsh: 'bash', fish: 'bash', sql: 'sql', graphql: 'graphql', proto: 'protobuf',
}

export function languageOfPath(path: string): string {
  const dot = path.lastIndexOf('.')
  if (dot < 0) return 'text'
  return EXTENSIONS[path.slice(dot + 1).toLowerCase()] ?? 'text'
}

export function escapeHtml(text: string): string {
  return text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;').replace(/'/g, '&#39;')
}
