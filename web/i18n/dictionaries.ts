// Every locale's dictionaries, merged over English once when the interface
// loads. A locale is a folder under dictionaries/ holding any of app.json,
// ui.json and desktop.json (flat maps of dotted keys); dropping a folder in
// is all a new translation needs.
import type enApp from "./dictionaries/en/app.json";
import type enDesktop from "./dictionaries/en/desktop.json";
import type enUi from "./dictionaries/en/ui.json";
import { locales, type DesktopLocale, type Locale } from "./locales";
import type { Dictionary, Params } from "./translate";

export type AppKey = keyof typeof enApp;
export type UiKey = keyof typeof enUi;
export type DesktopKey = keyof typeof enDesktop;

/** A known key always resolves (English backs every locale); any other text may not. */
export interface Translate<K extends string> {
  (key: K, params?: Params): string;
  (key: string, params?: Params): string | undefined;
}

export const FAMILIES = ["app", "ui", "desktop"] as const;
export type Family = (typeof FAMILIES)[number];

export type LocaleFiles = Partial<Record<Family, Dictionary>>;

// The bundle holds each file as an object literal: quicker to load than the
// same data embedded as JSON texts and parsed.
const files = import.meta.glob<Dictionary>("./dictionaries/*/*.json", { eager: true, import: "default" });

/** The dictionary files present, by folder name and family. */
export const sources: Readonly<Record<string, LocaleFiles>> = (() => {
  const out: Record<string, LocaleFiles> = {};
  for (const [path, dictionary] of Object.entries(files)) {
    const match = /\/dictionaries\/([^/]+)\/([^/]+)\.json$/.exec(path);
    if (!match) continue;
    const [, folder = "", family = ""] = match;
    if (!(FAMILIES as readonly string[]).includes(family)) continue;
    (out[folder] ??= {})[family as Family] = dictionary;
  }
  return out;
})();

export const english: Readonly<Record<Family, Dictionary>> = {
  app: sources.en?.app ?? {},
  ui: sources.en?.ui ?? {},
  desktop: sources.en?.desktop ?? {},
};

/** A copy in which later dictionaries win; it has no prototype, so no key resolves to an Object member. */
export function merge(...parts: ReadonlyArray<Dictionary | undefined>): Dictionary {
  const out: Record<string, string> = Object.create(null);
  for (const part of parts) if (part) Object.assign(out, part);
  return out;
}

// Layers the parts over `base` through their prototypes, so that building
// every locale copies nothing: a lookup falls through a locale's own texts
// to English, and the chain ends in null. The parts must be this module's
// own parsed objects (their prototypes change).
function layer(base: Dictionary | null, ...parts: ReadonlyArray<Dictionary | undefined>): Dictionary | null {
  let top = base;
  for (const part of parts) {
    if (!part) continue;
    Object.setPrototypeOf(part, top);
    top = part;
  }
  return top;
}

/** English application and shared-component texts, overlaid by the locale's own. */
export function buildAppDictionaries(
  from: Readonly<Record<string, LocaleFiles>> = sources,
): Record<Locale, Dictionary> {
  const en = from.en ?? {};
  const base = layer(null, en.app, en.ui) ?? merge();
  const out = {} as Record<Locale, Dictionary>;
  for (const locale of locales) {
    const own = locale === "en" ? undefined : from[locale];
    out[locale] = layer(base, own?.app, own?.ui) ?? base;
  }
  return out;
}

export const appDictionaries: Readonly<Record<Locale, Dictionary>> = buildAppDictionaries();

/** English application and desktop texts, overlaid by the locale's own. */
export function buildDesktopDictionary(
  locale: DesktopLocale,
  from: Readonly<Record<string, LocaleFiles>> = sources,
): Dictionary {
  const en = from.en ?? {};
  const own = locale === "en" ? undefined : from[locale];
  return merge(en.app, en.desktop, own?.app, own?.desktop);
}
