import { defineStore } from 'pinia'
import { shell } from '../shell/ipc'
import { commandFailureKind, kindSentence, noteFailure } from '../failure/kind'
import { readFailure, type CommandFailure } from '../failure/command'
import { useAppState } from './app'
import { t } from '../i18n'

function isWebAddress(text: string): boolean {
  try {
    const { protocol } = new URL(text)
    return protocol === 'https:' || protocol === 'http:'
  } catch {
    return false
  }
}

type Row = Record<string, any> // eslint-disable-line @typescript-eslint/no-explicit-any

// A failed link or unlink in words: the service's trouble as every screen says it, with its
// technical text (`raw`) for Details; the application's own words as they are.
function told(e: unknown, f: CommandFailure): { detail: string; raw: string | null } {
  const kind = commandFailureKind(e, f.status)
  return kind === null ? { detail: f.message, raw: null } : { detail: kindSentence(kind), raw: noteFailure(f.message, kind) }
}

const ERROR_LIFE = 8000
const INFO_LIFE = 4000

export const useGithubLinkStore = defineStore('githubLink', {
  state: () => ({
    link: null as Row | null,
    linkLoaded: false,
    // The link status could not be read (not "not linked": unknown).
    linkError: null as string | null,
    linking: false,
    // The core opened the browser of the link under way.
    browserOpened: false,
    // The technical text of the last link or unlink failure told in words.
    actionFailure: null as string | null,
    status: null as Row | null,
    statusOrigin: '',
  }),
  getters: { linked: (s) => s.link !== null },
  actions: {
    async loadLink() {
      this.linkError = null
      this.linkLoaded = false
      try {
        const reply = await shell.invoke<Row>('quorrel_github_link_status')
        this.link = reply?.linked === true && reply.github ? reply.github : null
      } catch (e) {
        this.link = null
        // 503: the service has no GitHub link configured, which reads as not linked.
        if (readFailure(e).status !== 503) {
          console.warn('[GithubLink] link status failed:', e)
          // The service's own message, with the kind of failure the command named.
          this.linkError = noteFailure(readFailure(e).message || 'Failed to load the GitHub link', (e as { kind?: unknown }).kind)
        }
      } finally {
        this.linkLoaded = true
      }
    },
    async installUrl(): Promise<string | null> {
      try {
        const reply = await shell.invoke<Row>('quorrel_github_install_url')
        // The address comes from the cloud and is opened in a new window: web addresses only.
        return typeof reply?.installUrl === 'string' && isWebAddress(reply.installUrl) ? reply.installUrl : null
      } catch {
        return null
      }
    },
    async startLink() {
      this.linking = true
      this.browserOpened = false
      this.actionFailure = null
      const app = useAppState()
      try {
        const github = await shell.invoke<Row>('quorrel_github_link')
        this.link = github ?? null
        app.notify({ severity: 'success', summary: t('github.linkedToast'), detail: `@${github?.login ?? ''}`, life: INFO_LIFE })
        await this.refreshDirectory(false)
      } catch (e) {
        const f = readFailure(e)
        let detail: string
        if (f.reason === 'github_linked_elsewhere') detail = t('github.linkedElsewhere')
        else if (f.status === 503) detail = t('github.notConfigured')
        else ({ detail, raw: this.actionFailure } = told(e, f))
        app.notify({ severity: 'error', summary: t('github.linkFailed'), detail, life: ERROR_LIFE })
      } finally {
        this.linking = false
        this.browserOpened = false
      }
    },
    async unlink() {
      const app = useAppState()
      this.actionFailure = null
      try {
        await shell.invoke('quorrel_github_unlink')
        this.link = null
        app.notify({ severity: 'info', summary: t('github.unlinkedToast'), life: INFO_LIFE })
      } catch (e) {
        const { detail, raw } = told(e, readFailure(e))
        this.actionFailure = raw
        app.notify({ severity: 'error', summary: t('github.linkFailed'), detail, life: ERROR_LIFE })
      }
    },
    async refreshDirectory(notify = true) {
      try {
        await shell.invoke('quorrel_github_directory_refresh')
      } catch (e) {
        console.warn('[GithubLink] directory refresh failed:', e)
      }
      if (notify) useAppState().notify({ severity: 'info', summary: t('github.refreshQueued'), life: INFO_LIFE })
    },
    // The directory status of an origin; 503 means the swarm decides, other failures show nothing.
    async loadStatus(origin: string) {
      this.statusOrigin = origin
      let status: Row | null
      try {
        status = await shell.invoke<Row>('quorrel_github_directory_status', { origin })
      } catch (e) {
        status = readFailure(e).status === 503 ? { membershipSource: 'swarm' } : null
      }
      if (this.statusOrigin === origin) this.status = status
    },
  },
})
