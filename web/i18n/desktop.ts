// Desktop texts (file dialogs, the loading view, the local server's name):
// usable before and outside the Language context. initI18n reads the stored
// choice once and puts its texts in place (else the browser's locale's);
// whatever shows them waits for it, so they never show in English first.
import { createSignal } from "solid-js";
import { GLOBAL_STORE } from "../shell/persist/names";
import { loadStore } from "../shell/persist/store";
import { buildDesktopDictionary, loadLocale, type AppKey, type DesktopKey, type Translate } from "./dictionaries";
import { detectDesktopLocale, isDesktopLocale, type DesktopLocale } from "./locales";
import { translate, type Params } from "./translate";

const detected = detectDesktopLocale();
const [locale, setLocale] = createSignal<DesktopLocale>("en");
const [dictionary, setDictionary] = createSignal(buildDesktopDictionary("en"));
const [loaded, setLoaded] = createSignal(false);

/** The locale of the desktop texts. */
export const desktopLocale = locale;

/** initI18n has finished: the texts are those of the stored or detected locale. */
export const desktopReady = loaded;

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

async function show(next: DesktopLocale): Promise<boolean> {
  try {
    await loadLocale(next);
  } catch {
    return false;
  }
  setDictionary(buildDesktopDictionary(next));
  setLocale(next);
  return true;
}

/** Reads the stored language once (later calls share the first run); any failure keeps the detected locale. */
export function initI18n(load: Loader = loadStore): Promise<void> {
  started ??= (async () => {
    // Fetched while the store is read: most starts keep it.
    void loadLocale(detected).catch(() => {});
    let next: DesktopLocale | undefined;
    try {
      const store = await load(GLOBAL_STORE);
      next = storedLocale(await store.get("language"));
    } catch {
      // An unreadable store leaves the detected locale.
    }
    // A chunk that cannot be fetched leaves the English texts.
    if (!(next && (await show(next)))) await show(detected);
    setLoaded(true);
  })();
  return started;
}

/** Back to English and a fresh initI18n; for tests. */
export function resetDesktopI18n(): void {
  started = undefined;
  setLocale("en");
  setDictionary(buildDesktopDictionary("en"));
  setLoaded(false);
}
