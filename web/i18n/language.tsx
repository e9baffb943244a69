// The Language context: the user's choice of locale, kept in the global
// store, and the application translator over the merged dictionaries.
import { createEffect, createMemo, type Accessor, type JSX } from "solid-js";
import { createStore } from "solid-js/store";
import { UiI18nProvider, type UiI18n } from "../kit/i18n";
import { createSimpleContext } from "../kit/context";
import { Persist, persisted, type StorageSource } from "../shell/persist/persist";
import { appDictionaries, type AppKey, type Translate, type UiKey } from "./dictionaries";
import { applyDocumentLanguage } from "./document-language";
import { detectLocale, isLocale, LANGUAGE_TAGS, labelKey, locales, type Locale } from "./locales";
import { translate, type Params } from "./translate";

export interface Language {
  locale: Accessor<Locale>;
  /** The language tag of the locale, for `lang` and `Intl`. */
  intl: Accessor<string>;
  locales: readonly Locale[];
  label: (locale: Locale) => string;
  t: Translate<AppKey | UiKey>;
  setLocale: (locale: string) => void;
  ready: Accessor<boolean>;
}

export interface LanguageProps {
  /** Where the choice is kept; the platform's stores when absent. */
  storage?: StorageSource;
}

function createLanguage(props: LanguageProps): Language {
  const [store, setStore, , ready] = persisted(
    Persist.global("language", ["language.v1"]),
    createStore<{ locale: string }>({ locale: detectLocale() }),
    props.storage,
  );
  const locale = createMemo<Locale>(() => (isLocale(store.locale) ? store.locale : "en"));
  const intl = createMemo(() => LANGUAGE_TAGS[locale()]);
  const t = ((key: string, params?: Params) => translate(appDictionaries[locale()], key, params)) as Language["t"];

  // No cookie carries the choice: the page's own scheme keeps none, and the
  // persisted record is what every start reads.
  createEffect(() => {
    applyDocumentLanguage(locale());
  });

  return {
    locale,
    intl,
    locales,
    label: (code) => t(labelKey(code)),
    t,
    setLocale: (code) => setStore("locale", isLocale(code) ? code : "en"),
    ready,
  };
}

const context = createSimpleContext<Language, LanguageProps>({ name: "Language", init: createLanguage });

export const LanguageProvider = context.provider;
export const useLanguage = context.use;

/** Hands the locale's tag and the application translator to the shared components. */
export function UiI18nBridge(props: { children?: JSX.Element }): JSX.Element {
  const language = useLanguage();
  const value: UiI18n = { locale: language.intl, t: (key, params) => language.t(key, params) ?? key };
  return <UiI18nProvider value={value}>{props.children}</UiI18nProvider>;
}
