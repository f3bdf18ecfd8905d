import type { IpcBridge } from './bridge'

let current: IpcBridge | null = null

export function setBridge(bridge: IpcBridge): void {
  current = bridge
}

// The page's one bridge; made at start-up before anything can send.
export function useBridge(): IpcBridge {
  if (!current) throw new Error('The bridge is not set up yet')
  return current
}
