// Evaluated before the rest of the page's script (main.ts imports it first): the proof that the
// application answers is asked while the rest is still being set up.
import { proveSoon } from './ipc'

proveSoon()
