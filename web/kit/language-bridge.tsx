// Hands the application's translator to the shared components.
import type { JSX } from "solid-js";
import { useLanguage } from "../i18n/language";
import { UiI18nProvider, type UiI18n } from "./i18n";

/** Hands the locale's tag and the application translator to the shared components. */
export function UiI18nBridge(props: { children?: JSX.Element }): JSX.Element {
  const language = useLanguage();
  const value: UiI18n = { locale: language.intl, t: (key, params) => language.t(key, params) ?? key };
  return <UiI18nProvider value={value}>{props.children}</UiI18nProvider>;
}
