export {
  browserLanguages,
  desktopLocales,
  detectDesktopLocale,
  detectLocale,
  isDesktopLocale,
  isLocale,
  LABELS,
  LANGUAGE_TAGS,
  labelKey,
  locales,
  type DesktopLocale,
  type Locale,
} from "./locales";
export { fill, fillAll, lookup, translate, type Dictionary, type Params } from "./translate";
export {
  appDictionary,
  isLoaded,
  loadLocale,
  type AppKey,
  type DesktopKey,
  type Translate,
  type UiKey,
} from "./dictionaries";
export { desktopLocale, desktopReady, initI18n, t as desktopT } from "./desktop";
export { LanguageProvider, useLanguage, type Language } from "./language";
