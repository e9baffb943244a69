// The Language context: the user's choice of locale, kept in the global
// store, and the application translator over the merged dictionaries.
import {
  createContext,
  createEffect,
  createMemo,
  createSignal,
  Show,
  useContext,
  type Accessor,
  type JSX,
} from "solid-js";
import { createStore } from "solid-js/store";
import { Persist, persisted, type StorageSource } from "../shell/persist/persist";
import { appDictionary, isLoaded, loadLocale, type AppKey, type Translate, type UiKey } from "./dictionaries";

/** The keys of the application translator. */
export type LanguageKey = AppKey | UiKey;
import { applyDocumentLanguage } from "./document-language";
import { detectLocale, isLocale, LANGUAGE_TAGS, labelKey, locales, type Locale } from "./locales";
import { translate, type Params } from "./translate";

export interface Language {
  locale: Accessor<Locale>;
  /** The language tag of the locale, for `lang` and `Intl`. */
  intl: Accessor<string>;
  locales: readonly Locale[];
  label: (locale: Locale) => string;
  t: Translate<LanguageKey>;
  /** Loads the locale's texts, then stores and shows it; settles once that is done. */
  setLocale: (locale: string) => Promise<void>;
  /** The stored choice has been read and its texts are in place. */
  ready: Accessor<boolean>;
}

export interface LanguageProps {
  /** Where the choice is kept; the platform's stores when absent. */
  storage?: StorageSource;
}

function createLanguage(props: LanguageProps): Language {
  const detected = detectLocale();
  // Most starts keep the detected locale: fetch its texts while the stored choice is read.
  void loadLocale(detected).catch(() => {});
  const [store, setStore, , stored] = persisted(
    Persist.global("language", ["language.v1"]),
    createStore<{ locale: string }>({ locale: detected }),
    props.storage,
  );
  const wanted = createMemo<Locale>(() => (isLocale(store.locale) ? store.locale : "en"));
  // The locale whose texts are shown: none until the stored one has loaded,
  // so that nothing is ever shown in English first.
  const [shown, setShown] = createSignal<Locale>();
  createEffect(() => {
    if (!stored()) return;
    const next = wanted();
    if (isLoaded(next)) return void setShown(next);
    loadLocale(next).then(
      // A task after the chunk's: its evaluation and the render of everything
      // below would otherwise be one long task.
      () => void setTimeout(() => wanted() === next && setShown(next), 0),
      (error) => {
        console.error(`Failed to load the texts of locale ${next}`, error);
        // Better English than no interface at all.
        if (shown() === undefined) setShown("en");
      },
    );
  });

  const locale = createMemo<Locale>(() => shown() ?? "en");
  const intl = createMemo(() => LANGUAGE_TAGS[locale()]);
  const t = ((key: string, params?: Params) => translate(appDictionary(locale()), key, params)) as Language["t"];

  // No cookie carries the choice: the page's own scheme keeps none, and the
  // persisted record is what every start reads.
  createEffect(() => {
    if (shown() !== undefined) applyDocumentLanguage(locale());
  });

  // Only the latest choice is stored, however the fetches finish.
  let latest: Locale | undefined;
  const setLocale = async (code: string): Promise<void> => {
    const next: Locale = isLocale(code) ? code : "en";
    latest = next;
    if (isLoaded(next)) return void setStore("locale", next);
    try {
      await loadLocale(next);
    } catch (error) {
      console.error(`Failed to load the texts of locale ${next}`, error);
      return;
    }
    if (latest === next) setStore("locale", next);
  };

  return {
    locale,
    intl,
    locales,
    label: (code) => t(labelKey(code)),
    t,
    setLocale,
    ready: () => shown() !== undefined,
  };
}

// Written by hand rather than with the kit's context factory: the kit stands
// on the floor above and takes its texts from here.
const LanguageContext = createContext<Language>();

/** Renders its children once the chosen locale's texts are in place. */
export function LanguageProvider(props: LanguageProps & { children?: JSX.Element }): JSX.Element {
  const language = createLanguage(props);
  return (
    <LanguageContext.Provider value={language}>
      <Show when={language.ready()}>{props.children}</Show>
    </LanguageContext.Provider>
  );
}

export function useLanguage(): Language {
  const language = useContext(LanguageContext);
  if (!language) throw new Error("Language context must be used within a context provider");
  return language;
}
