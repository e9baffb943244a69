// The translator of the shared components. The shell bridges the
// application's translator in; without the bridge the English shared-component
// texts answer.
import { createContext, useContext, type JSX } from "solid-js";
import type { AppKey, KeyArg, UiKey } from "../i18n/dictionaries";
import englishUi from "../i18n/dictionaries/en/ui.json";

export type UiParams = Record<string, string | number | boolean | null | undefined>;

export interface UiI18n {
  locale: () => string;
  /** A key written out must be a known one; the application translator answers both families. */
  t: <S extends string>(key: KeyArg<AppKey | UiKey, S>, params?: UiParams) => string;
}

const PLACEHOLDER = /\{\{\s*([^{}\s]+)\s*\}\}/g;

/** A translator over `dict`: an unknown key answers itself; given parameters, a missing one fills as "". */
export function fallbackTranslator(dict: Record<string, string>): UiI18n["t"] {
  return (key, params) => {
    const text = dict[key] ?? key;
    if (!params) return text;
    return text.replace(PLACEHOLDER, (_, name: string) => {
      const value = params[name];
      return value === undefined || value === null ? "" : String(value);
    });
  };
}

// A copy of the English shared-component texts: the dictionary module layers
// its parsed objects over each other, and this one must stay flat.
export const KIT_TEXTS: Record<string, string> = { ...englishUi };

const FALLBACK: UiI18n = { locale: () => "en", t: fallbackTranslator(KIT_TEXTS) };

const UiI18nContext = createContext<UiI18n>();

export function UiI18nProvider(props: { value: UiI18n; children?: JSX.Element }): JSX.Element {
  return <UiI18nContext.Provider value={props.value}>{props.children}</UiI18nContext.Provider>;
}

export function useI18n(): UiI18n {
  return useContext(UiI18nContext) ?? FALLBACK;
}
