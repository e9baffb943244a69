// The document says which language it shows and which way it is written, so
// that screen readers, hyphenation and the layout direction follow the texts.
import { LANGUAGE_TAGS, type Locale } from "./locales";

const RIGHT_TO_LEFT: ReadonlySet<Locale> = new Set(["ar"]);

export function applyDocumentLanguage(locale: Locale, root: HTMLElement = document.documentElement): void {
  // The tag, not the code: "br" would read as Breton and "zht" is no tag at all.
  root.lang = LANGUAGE_TAGS[locale];
  root.dir = RIGHT_TO_LEFT.has(locale) ? "rtl" : "ltr";
}
