// Desktop texts (file dialogs, the loading view, the local server's name):
// usable before and outside the Language context. They start in the
// browser's locale and switch once, when initI18n has read the stored choice.
import { createSignal } from "solid-js";
import { GLOBAL_STORE } from "../shell/persist/names";
import { loadStore } from "../shell/persist/store";
import { buildDesktopDictionary, type AppKey, type DesktopKey, type Translate } from "./dictionaries";
import { detectDesktopLocale, isDesktopLocale, type DesktopLocale } from "./locales";
import { translate, type Params } from "./translate";

const detected = detectDesktopLocale();
const [locale, setLocale] = createSignal<DesktopLocale>(detected);
const [dictionary, setDictionary] = createSignal(buildDesktopDictionary(detected));

/** The locale of the desktop texts. */
export const desktopLocale = locale;

export const t = ((key: string, params?: Params) => translate(dictionary(), key, params)) as Translate<
  AppKey | DesktopKey
>;

/** The locale a stored "language" value names: a bare code, or a record with `locale`, either maybe as JSON text. */
export function storedLocale(value: unknown): DesktopLocale | undefined {
  let v = value;
  if (typeof v === "string") {
    try {
      v = JSON.parse(v);
    } catch {
      // not JSON: a bare code
    }
  }
  if (isDesktopLocale(v)) return v;
  if (typeof v === "object" && v !== null && "locale" in v && isDesktopLocale(v.locale)) return v.locale;
  return undefined;
}

type Loader = (name: string) => Promise<{ get(key: string): Promise<unknown> }>;

let started: Promise<void> | undefined;

/** Reads the stored language once (later calls share the first run); any failure keeps the detected locale. */
export function initI18n(load: Loader = loadStore): Promise<void> {
  started ??= (async () => {
    try {
      const store = await load(GLOBAL_STORE);
      const next = storedLocale(await store.get("language"));
      if (next && next !== locale()) {
        setDictionary(buildDesktopDictionary(next));
        setLocale(next);
      }
    } catch {
      // An unreadable store leaves the detected locale.
    }
  })();
  return started;
}

/** Back to the detected locale and a fresh initI18n; for tests. */
export function resetDesktopI18n(): void {
  started = undefined;
  setLocale(detected);
  setDictionary(buildDesktopDictionary(detected));
}
