import { nextTick, onBeforeUnmount, onMounted, type Ref } from 'vue'

const FOCUSABLE = 'a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])'

function focusables(root: HTMLElement): HTMLElement[] {
  return Array.from(root.querySelectorAll<HTMLElement>(FOCUSABLE)).filter((el) => !el.closest('[hidden]'))
}

// Keeps Tab and Shift+Tab inside the dialog: from its last stop to its first and back.
export function trapTab(e: KeyboardEvent): void {
  if (e.key !== 'Tab' || e.altKey || e.ctrlKey || e.metaKey) return
  const root = e.currentTarget as HTMLElement | null
  if (!root) return
  const stops = focusables(root)
  if (stops.length === 0) {
    e.preventDefault()
    root.focus()
    return
  }
  const first = stops[0]
  const last = stops[stops.length - 1]
  const active = document.activeElement
  if (e.shiftKey && (active === first || active === root || !root.contains(active))) {
    e.preventDefault()
    last.focus()
  } else if (!e.shiftKey && (active === last || !root.contains(active))) {
    e.preventDefault()
    first.focus()
  }
}

// A modal dialog takes the focus when it opens (its first control, else itself) and gives it
// back to what had it when it closes. While it is open the focus stays in it: a control that is
// removed or disabled under the focus hands it to the dialog, not to the page.
export function useDialogFocus(dialog: Ref<HTMLElement | null>): void {
  let before: Element | null = null
  let open = false
  const keep = (e: FocusEvent) => {
    if (e.relatedTarget) return
    // The focus goes to the page only after the event: look once it has settled.
    setTimeout(() => {
      const root = dialog.value
      const active = document.activeElement
      if (open && root?.isConnected && (active === null || active === document.body)) root.focus()
    })
  }
  onMounted(async () => {
    open = true
    before = document.activeElement
    dialog.value?.addEventListener('focusout', keep)
    await nextTick()
    const root = dialog.value
    if (!root || root.contains(document.activeElement)) return
    ;(focusables(root)[0] ?? root).focus()
  })
  onBeforeUnmount(() => {
    open = false
    dialog.value?.removeEventListener('focusout', keep)
    if (before instanceof HTMLElement && before.isConnected) before.focus()
  })
}
