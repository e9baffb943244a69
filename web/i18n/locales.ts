// The seventeen locales, their language tags and labels, and how one is
// picked from the browser's languages.

export const locales = [
  "en",
  "zh",
  "zht",
  "ko",
  "de",
  "es",
  "fr",
  "da",
  "ja",
  "pl",
  "ru",
  "bs",
  "ar",
  "no",
  "br",
  "th",
  "tr",
] as const;

export type Locale = (typeof locales)[number];

/** Language tags for `lang` and `Intl`: "br" and "zht" are no tags of their own. */
export const LANGUAGE_TAGS: Readonly<Record<Locale, string>> = {
  en: "en",
  zh: "zh-Hans",
  zht: "zh-Hant",
  ko: "ko",
  de: "de",
  es: "es",
  fr: "fr",
  da: "da",
  ja: "ja",
  pl: "pl",
  ru: "ru",
  bs: "bs",
  ar: "ar",
  no: "nb-NO",
  br: "pt-BR",
  th: "th",
  tr: "tr",
};

/** Each locale's name in its own language, the same in every dictionary. */
export const LABELS: Readonly<Record<Locale, string>> = {
  en: "English",
  zh: "简体中文",
  zht: "繁體中文",
  ko: "한국어",
  de: "Deutsch",
  es: "Español",
  fr: "Français",
  da: "Dansk",
  ja: "日本語",
  pl: "Polski",
  ru: "Русский",
  bs: "Bosanski",
  ar: "العربية",
  no: "Norsk",
  br: "Português (Brasil)",
  th: "ไทย",
  tr: "Türkçe",
};

export const labelKey = (locale: Locale): `language.${Locale}` => `language.${locale}`;

export function isLocale(value: unknown): value is Locale {
  return typeof value === "string" && (locales as readonly string[]).includes(value);
}

/** The desktop texts exist for all locales but Thai and Turkish. */
export const desktopLocales = locales.filter((l) => l !== "th" && l !== "tr");

export type DesktopLocale = Exclude<Locale, "th" | "tr">;

export function isDesktopLocale(value: unknown): value is DesktopLocale {
  return isLocale(value) && value !== "th" && value !== "tr";
}

// Tried in this order; "zht" comes before "zh" so that Hant wins.
const RULES: ReadonlyArray<readonly [Locale, (language: string) => boolean]> = [
  ["en", (l) => l.startsWith("en")],
  ["zht", (l) => l.startsWith("zh") && l.includes("hant")],
  ["zh", (l) => l.startsWith("zh") && !l.includes("hant")],
  ["ko", (l) => l.startsWith("ko")],
  ["de", (l) => l.startsWith("de")],
  ["es", (l) => l.startsWith("es")],
  ["fr", (l) => l.startsWith("fr")],
  ["da", (l) => l.startsWith("da")],
  ["ja", (l) => l.startsWith("ja")],
  ["pl", (l) => l.startsWith("pl")],
  ["ru", (l) => l.startsWith("ru")],
  ["ar", (l) => l.startsWith("ar")],
  ["no", (l) => l.startsWith("no") || l.startsWith("nb") || l.startsWith("nn")],
  ["br", (l) => l.startsWith("pt")],
  ["th", (l) => l.startsWith("th")],
  ["bs", (l) => l.startsWith("bs")],
  ["tr", (l) => l.startsWith("tr")],
];

/** The webview's preferred languages (else its one language), trimmed, lower-cased, empty ones dropped. */
export function browserLanguages(
  nav: Pick<Navigator, "languages" | "language"> | undefined = globalThis.navigator,
): string[] {
  if (!nav) return [];
  const list = nav.languages?.length ? [...nav.languages] : [nav.language];
  return list.map((l) => (typeof l === "string" ? l.trim().toLowerCase() : "")).filter((l) => l !== "");
}

function detect<L extends Locale>(languages: readonly string[], allowed: (l: Locale) => l is L): L | "en" {
  for (const raw of languages) {
    const language = raw.trim().toLowerCase();
    for (const [locale, matches] of RULES) if (allowed(locale) && matches(language)) return locale;
  }
  return "en";
}

/** The first browser language that some rule matches decides; "en" when none does. */
export function detectLocale(languages: readonly string[] = browserLanguages()): Locale {
  return detect(languages, isLocale);
}

/** The same rules, restricted to the locales that have desktop texts. */
export function detectDesktopLocale(languages: readonly string[] = browserLanguages()): DesktopLocale {
  return detect(languages, isDesktopLocale);
}
