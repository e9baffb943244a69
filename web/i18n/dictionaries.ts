// The dictionaries: English is part of the start-up bundle; every other
// locale is a chunk of its own (vite.config.ts puts a locale's files in one),
// fetched the first time that locale is wanted and then layered over English.
// A locale is a folder under dictionaries/ holding any of app.json, ui.json
// and desktop.json (flat maps of dotted keys); dropping a folder in is all a
// new translation needs.
import enApp from "./dictionaries/en/app.json";
import enDesktop from "./dictionaries/en/desktop.json";
import enUi from "./dictionaries/en/ui.json";
import { isLocale, locales, type DesktopLocale, type Locale } from "./locales";
import type { Dictionary, Params } from "./translate";

export type AppKey = keyof typeof enApp;
export type UiKey = keyof typeof enUi;
export type DesktopKey = keyof typeof enDesktop;

/**
 * A known key always resolves (English backs every locale). A key written out
 * in the code must be one of them, so a misspelt one does not compile; a key
 * only known at run time (typed `string`) may miss.
 */
export interface Translate<K extends string> {
  (key: K | `.${K}`, params?: Params): string;
  <S extends string>(key: KeyArg<K, S>, params?: Params): string | undefined;
}

/**
 * The key a translator takes: a key whose text is only known at run time
 * (`string`, or a template over one) as it is; one written out must be one of
 * `K` (a leading "." is ignored).
 */
export type KeyArg<K extends string, S extends string> = {} extends Record<S, true> ? S : K | `.${K}`;

export const FAMILIES = ["app", "ui", "desktop"] as const;
export type Family = (typeof FAMILIES)[number];

export type LocaleFiles = Partial<Record<Family, Dictionary>>;

export const english: Readonly<Record<Family, Dictionary>> = { app: enApp, ui: enUi, desktop: enDesktop };

// Each file is a JSON text in its chunk, parsed as it loads (vite.config.ts).
const lazyFiles = import.meta.glob<Dictionary>(["./dictionaries/*/*.json", "!./dictionaries/en/*.json"], {
  import: "default",
});

/** What loads each locale's files, by folder name and family. */
const loaders: Readonly<Record<string, Partial<Record<Family, () => Promise<Dictionary>>>>> = (() => {
  const out: Record<string, Partial<Record<Family, () => Promise<Dictionary>>>> = {};
  for (const [path, load] of Object.entries(lazyFiles)) {
    const match = /\/dictionaries\/([^/]+)\/([^/]+)\.json$/.exec(path);
    if (!match) continue;
    const [, folder = "", family = ""] = match;
    if (!(FAMILIES as readonly string[]).includes(family)) continue;
    (out[folder] ??= {})[family as Family] = load;
  }
  return out;
})();

/** A copy in which later dictionaries win; it has no prototype, so no key resolves to an Object member. */
export function merge(...parts: ReadonlyArray<Dictionary | undefined>): Dictionary {
  const out: Record<string, string> = Object.create(null);
  for (const part of parts) if (part) Object.assign(out, part);
  return out;
}

// Layers the parts over `base` through their prototypes, so that building a
// locale copies nothing: a lookup falls through a locale's own texts to
// English, and the chain ends in null. The parts must be this module's own
// loaded objects (their prototypes change).
function layer(base: Dictionary | null, ...parts: ReadonlyArray<Dictionary | undefined>): Dictionary | null {
  let top = base;
  for (const part of parts) {
    if (!part) continue;
    Object.setPrototypeOf(part, top);
    top = part;
  }
  return top;
}

const englishBase = (en: LocaleFiles): Dictionary => layer(null, en.app, en.ui) ?? merge();
const over = (base: Dictionary, own: LocaleFiles | undefined): Dictionary => layer(base, own?.app, own?.ui) ?? base;

/** English application and shared-component texts, overlaid by each locale's own. */
export function buildAppDictionaries(from: Readonly<Record<string, LocaleFiles>>): Record<Locale, Dictionary> {
  const base = englishBase(from.en ?? {});
  const out = {} as Record<Locale, Dictionary>;
  for (const locale of locales) out[locale] = locale === "en" ? base : over(base, from[locale]);
  return out;
}

const base = englishBase(english);

const files: Partial<Record<Locale, LocaleFiles>> = { en: english };
const built: Partial<Record<Locale, Dictionary>> = { en: base };
const pending = new Map<Locale, Promise<void>>();

/** Whether the locale's texts are in place (English always is). */
export function isLoaded(locale: Locale): boolean {
  return files[locale] !== undefined;
}

/**
 * Fetches the locale's chunk once and layers it over English; callers share a
 * fetch in flight. A failed fetch is forgotten, so a later call tries again.
 */
export function loadLocale(locale: Locale): Promise<void> {
  if (isLoaded(locale)) return Promise.resolve();
  if (!isLocale(locale)) return Promise.reject(new Error(`no such locale: ${String(locale)}`));
  let running = pending.get(locale);
  if (!running) {
    running = (async () => {
      const own = loaders[locale] ?? {};
      const loaded = await Promise.all(FAMILIES.map(async (family) => [family, await own[family]?.()] as const));
      const found: LocaleFiles = {};
      for (const [family, dictionary] of loaded) if (dictionary) found[family] = dictionary;
      built[locale] = over(base, found);
      files[locale] = found;
    })().finally(() => pending.delete(locale));
    pending.set(locale, running);
  }
  return running;
}

/** English application and shared-component texts, overlaid by the locale's own once it is loaded. */
export function appDictionary(locale: Locale): Dictionary {
  return built[locale] ?? base;
}

/** English application and desktop texts, overlaid by the locale's own once it is loaded. */
export function buildDesktopDictionary(locale: DesktopLocale): Dictionary {
  const own = locale === "en" ? undefined : files[locale];
  return merge(enApp, enDesktop, own?.app, own?.desktop);
}
