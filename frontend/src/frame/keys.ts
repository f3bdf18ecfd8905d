// Keyboard movement inside one list of items: the arrow keys go to the previous or next item,
// Home and End to the first and last. Items are the elements marked `data-list-item`, in page
// order, so a tree whose open folders nest further lists is walked as it is shown. Nested lists
// that handle the keys themselves mark the event, and the outer list then leaves it alone.
export function moveInList(e: KeyboardEvent): void {
  if (e.defaultPrevented || e.altKey || e.ctrlKey || e.metaKey || e.shiftKey) return
  if (!['ArrowDown', 'ArrowUp', 'Home', 'End'].includes(e.key)) return
  const list = e.currentTarget as HTMLElement | null
  if (!list) return
  const items = Array.from(list.querySelectorAll<HTMLElement>('[data-list-item]')).filter((el) => !(el as HTMLButtonElement).disabled)
  const at = items.findIndex((el) => el === document.activeElement || el.contains(document.activeElement))
  if (at < 0 || items.length === 0) return
  let next = at
  if (e.key === 'ArrowDown') next = Math.min(items.length - 1, at + 1)
  else if (e.key === 'ArrowUp') next = Math.max(0, at - 1)
  else if (e.key === 'Home') next = 0
  else next = items.length - 1
  e.preventDefault()
  items[next].focus()
}

// Whether the user is typing in a field: a text input, a text area, a list box or an
// editable element has the focus.
export function isTypingTarget(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false
  if (target.isContentEditable) return true
  if (target instanceof HTMLTextAreaElement || target instanceof HTMLSelectElement) return true
  if (target instanceof HTMLInputElement) {
    return !['button', 'submit', 'reset', 'checkbox', 'radio', 'range', 'color', 'file', 'image'].includes(target.type)
  }
  return false
}
