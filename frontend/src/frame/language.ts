import { useBridge } from '../bridge/instance'
import { isLocale, switchLocale } from '../i18n'
import { useUserStore } from '../stores/user'

// A choice in the language menu: a new preference is stored, sent to the core and announced;
// the texts switch whenever the language has a message file.
export async function chooseLanguage(code: string): Promise<void> {
  const users = useUserStore()
  if (users.setPreferredLanguage(code)) {
    useBridge()
      .request('user', 'set-language', { language: code })
      .catch((e) => console.error('[language] set-language failed:', e))
  }
  if (isLocale(code)) await switchLocale(code)
}
