import { english } from "../i18n/dictionaries";

/**
 * A translator that answers English where the given one does not know a key
 * (it answers the key itself), as the kit's own fallback does for
 * application texts.
 */
export function withEnglish(t: (key: string) => string | undefined): (key: string) => string {
  return (key) => {
    const text = t(key);
    return text && text !== key ? text : (english.app[key] ?? key);
  };
}
