import type { Shell } from './shell/ipc'

export const UPDATE_INTERVAL_MS = 4 * 60 * 60 * 1000

interface Update {
  version?: string
  rawJson?: { updates?: unknown }
  rid?: number
}

// Asks the updater once; with an update on offer, asks the user and installs it.
export async function checkForUpdate(shell: Shell): Promise<void> {
  const update = await shell.invoke<Update | null>('plugin:updater|check')
  if (!update) {
    console.info('no update found')
    return
  }
  const message = ['', `Update to ${update.version ?? ''} is available!`, `Release notes: ${String(update.rawJson?.updates ?? '')}`].join('\n')
  const choice = await shell.invoke<string | boolean>('plugin:dialog|message', {
    message,
    title: 'Update Now?',
    kind: 'info',
    buttons: { OkCancelCustom: ['Update', 'Cancel'] },
  })
  if (choice !== 'Update' && choice !== true) return
  await shell.invoke('plugin:updater|download_and_install', { rid: update.rid })
  await shell.invoke('plugin:process|restart')
}

export function startUpdateChecks(shell: Shell): () => void {
  const run = () => checkForUpdate(shell).catch((e) => console.warn('[update] check failed:', e))
  void run()
  const timer = setInterval(run, UPDATE_INTERVAL_MS)
  return () => clearInterval(timer)
}
