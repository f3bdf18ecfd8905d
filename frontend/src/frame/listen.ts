import { onBeforeUnmount } from 'vue'
import { shell } from '../shell/ipc'

// Listens to one of the core's events for as long as the calling component is mounted; a
// component gone before the listener is in place ends it as soon as it is.
export function listenWhileMounted(event: string, handler: () => void): void {
  let stop: (() => void) | null = null
  let left = false
  void shell.listen(event, handler).then((unlisten) => {
    if (left) unlisten()
    else stop = unlisten
  })
  onBeforeUnmount(() => {
    left = true
    stop?.()
  })
}
