import { cleanup, render, screen } from "@solidjs/testing-library";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useI18n } from "../kit/i18n";
import { resetStorages, storageFor } from "../shell/persist/lifecycle";
import { GLOBAL_STORE } from "../shell/persist/names";
import { resetStores } from "../shell/persist/store";
import { installFakeHost, settle, type FakeHost } from "../shell/testing/fake-host";
import { UiI18nBridge } from "../kit/language-bridge";
import { LanguageProvider, useLanguage, type Language } from "./language";

// Each of these locales' chunk arrives only when its test lets it; no other
// test here loads them, so the first fetch of each is the one held back.
const chunks = vi.hoisted(() => {
  const gates = new Map<string, { arrived: Promise<void>; arrive: () => void }>();
  const gate = (locale: string) => {
    let g = gates.get(locale);
    if (!g) {
      let arrive!: () => void;
      const arrived = new Promise<void>((resolve) => (arrive = resolve));
      gates.set(locale, (g = { arrived, arrive }));
    }
    return g;
  };
  return { wait: (locale: string) => gate(locale).arrived, arrive: (locale: string) => gate(locale).arrive() };
});
vi.mock("./dictionaries/es/app.json", async (original) => (await chunks.wait("es"), original()));
vi.mock("./dictionaries/pl/app.json", async (original) => (await chunks.wait("pl"), original()));
vi.mock("./dictionaries/ru/app.json", async (original) => (await chunks.wait("ru"), original()));
vi.mock("./dictionaries/da/app.json", async (original) => (await chunks.wait("da"), original()));
vi.mock("./dictionaries/bs/app.json", () => {
  throw new Error("chunk missing");
});

const storage = { storage: storageFor };
let host: FakeHost;
let cookies: string[];

beforeEach(() => {
  vi.useFakeTimers();
  host = installFakeHost();
  resetStores();
  resetStorages();
  cookies = [];
  vi.spyOn(document, "cookie", "set").mockImplementation((text: string) => void cookies.push(text));
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  vi.useRealTimers();
});

/** Mounts the context over a global store holding `stored` under "language"; answers once it is ready. */
async function mount(stored?: unknown): Promise<Language> {
  if (stored !== undefined) host.store.files.set(GLOBAL_STORE, { language: JSON.stringify(stored) });
  let language!: Language;
  function Probe() {
    language = useLanguage();
    return <p>{language.t("common.save")}</p>;
  }
  render(() => (
    <LanguageProvider storage={storage}>
      <Probe />
    </LanguageProvider>
  ));
  expect(screen.queryByRole("paragraph")).toBeNull(); // children wait for the stored choice
  await shown();
  return language;
}

/** Waits for the children: the stored choice is read and its locale's chunk fetched. */
async function shown(): Promise<void> {
  await settle(50);
  await vi.waitFor(() => expect(screen.getByRole("paragraph")).toBeTruthy());
}

const saved = () => JSON.parse(String(host.store.files.get(GLOBAL_STORE)?.language));

describe("Language", () => {
  it.each([
    [{ locale: "de" }, "de", "de", "ltr"],
    [{ locale: "br" }, "br", "pt-BR", "ltr"],
    [{ locale: "zht" }, "zht", "zh-Hant", "ltr"],
    [{ locale: "no" }, "no", "nb-NO", "ltr"],
    [{ locale: "ar" }, "ar", "ar", "rtl"],
    [{ locale: "th" }, "th", "th", "ltr"], // Thai application texts, though the desktop texts have none
    [{ locale: "xx" }, "en", "en", "ltr"], // a code that is none of the seventeen
    [{ locale: 7 }, "en", "en", "ltr"],
    [undefined, "en", "en", "ltr"], // nothing stored: the detected locale
  ])("stored %j → %s, lang %s, written %s", async (stored, locale, tag, dir) => {
    const language = await mount(stored);
    expect(language.locale()).toBe(locale);
    expect(language.intl()).toBe(tag);
    expect(document.documentElement.lang).toBe(tag);
    expect(document.documentElement.dir).toBe(dir);
    expect(cookies).toEqual([]);
  });

  it("stores a chosen code, and any other value as en", async () => {
    const language = await mount({ locale: "fr" });
    await language.setLocale("ja");
    expect([language.locale(), language.intl(), document.documentElement.lang]).toEqual(["ja", "ja", "ja"]);
    expect(cookies).toEqual([]); // the persisted record alone keeps the choice
    await vi.advanceTimersByTimeAsync(300);
    expect(saved()).toEqual({ locale: "ja" });
    language.setLocale("xx");
    await vi.advanceTimersByTimeAsync(300);
    expect(saved()).toEqual({ locale: "en" });
    expect(language.locale()).toBe("en");
  });

  it("moves the older key into the global store", async () => {
    host.store.files.set("default.dat", { "language.v1": JSON.stringify({ locale: "ko" }) });
    const language = await mount();
    expect(language.locale()).toBe("ko");
  });

  it("keeps the initial locale when the store cannot be read", async () => {
    host.fail("recover_store", "disk gone");
    vi.spyOn(console, "error").mockImplementation(() => {});
    host.on("plugin:dialog|message", () => null);
    const language = await mount({ locale: "de" });
    expect(language.locale()).toBe("en");
  });

  it("translates with the current locale and names every locale in its own language", async () => {
    const language = await mount();
    expect(language.t(".common.moreCountSuffix", { count: 3 })).toBe(" (+3 more)");
    expect(language.t("error.page.version")).toBe("Version: {{version}}");
    // @ts-expect-error a key written out must be a known one
    expect(language.t("no.such.key")).toBeUndefined();
    expect(language.locales).toHaveLength(17);
    expect(language.label("br")).toBe("Português (Brasil)");
    expect(language.label("zht")).toBe("繁體中文");
  });
});

describe("Language chunks", () => {
  /** Renders the context, recording every text its child ever shows. */
  function renderRecording(): { seen: string[]; language: () => Language } {
    const seen: string[] = [];
    let language!: Language;
    function Probe() {
      language = useLanguage();
      return <p>{(seen.push(language.t("common.save")), seen.at(-1))}</p>;
    }
    render(() => (
      <LanguageProvider storage={storage}>
        <Probe />
      </LanguageProvider>
    ));
    return { seen, language: () => language };
  }

  it.each([
    ["stored", { locale: "es" }, ["en-US"], "es", "Guardar"],
    ["detected", undefined, ["pl-PL", "en"], "pl", "Zapisz"],
  ])(
    "shows the %s locale's texts from the first render, never English first",
    async (_, stored, languages, locale, text) => {
      vi.spyOn(navigator, "languages", "get").mockReturnValue(languages);
      if (stored) host.store.files.set(GLOBAL_STORE, { language: JSON.stringify(stored) });
      document.documentElement.lang = "";
      const { seen, language } = renderRecording();
      await settle(50);
      await vi.advanceTimersByTimeAsync(1000);
      // The stored choice is read, but its chunk has not arrived: nothing is shown.
      expect(screen.queryByRole("paragraph")).toBeNull();
      expect(document.documentElement.lang).toBe("");
      chunks.arrive(locale);
      await shown();
      expect(seen).toEqual([text]);
      expect(language().locale()).toBe(locale);
      expect(document.documentElement.lang).toBe(locale);
    },
  );

  it("loads a chosen locale's chunk, then shows and stores it; only the latest choice wins", async () => {
    const { seen, language } = renderRecording();
    await shown();
    const switching = language().setLocale("ru");
    await settle(50);
    await vi.advanceTimersByTimeAsync(1000);
    expect([language().locale(), screen.getByRole("paragraph").textContent]).toEqual(["en", "Save"]);
    expect(host.store.files.get(GLOBAL_STORE)?.language).toBeUndefined(); // not stored before it can show
    chunks.arrive("ru");
    await switching;
    expect([language().locale(), document.documentElement.lang]).toEqual(["ru", "ru"]);
    expect(screen.getByRole("paragraph").textContent).toBe("Сохранить");
    await vi.advanceTimersByTimeAsync(300);
    expect(saved()).toEqual({ locale: "ru" });

    // Danish is still on its way when English is chosen: English stays.
    const late = language().setLocale("da");
    await language().setLocale("en");
    expect(language().locale()).toBe("en");
    chunks.arrive("da");
    await late;
    await vi.advanceTimersByTimeAsync(300);
    expect([language().locale(), saved()]).toEqual(["en", { locale: "en" }]);
    expect(seen).toEqual(["Save", "Сохранить", "Save"]);
  });

  it("shows English when the stored locale's chunk cannot be fetched, and keeps the locale when a chosen one cannot", async () => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    host.store.files.set(GLOBAL_STORE, { language: JSON.stringify({ locale: "bs" }) });
    const { language } = renderRecording();
    await shown();
    expect([language().locale(), screen.getByRole("paragraph").textContent]).toEqual(["en", "Save"]);
    await language().setLocale("fr");
    await language().setLocale("bs");
    expect([language().locale(), screen.getByRole("paragraph").textContent]).toEqual(["fr", "Enregistrer"]);
    await vi.advanceTimersByTimeAsync(300);
    expect(saved()).toEqual({ locale: "fr" });
    expect(errors).toHaveBeenCalled();
  });
});

describe("UiI18nBridge", () => {
  it("hands the shared components the language tag and the application translator", async () => {
    host.store.files.set(GLOBAL_STORE, { language: JSON.stringify({ locale: "br" }) });
    let ui!: ReturnType<typeof useI18n>;
    function Probe() {
      ui = useI18n();
      return <p>{ui.t("ui.common.close")}</p>;
    }
    render(() => (
      <LanguageProvider storage={storage}>
        <UiI18nBridge>
          <Probe />
        </UiI18nBridge>
      </LanguageProvider>
    ));
    await shown();
    expect(ui.locale()).toBe("pt-BR");
    expect(ui.t("ui.sessionReview.selection.lines", { start: 3, end: 9 })).toBe("linhas 3-9");
    expect(ui.t("ui.question.subtitle.answered")).toBe("{{count}} respondidas"); // application placeholder rule
    expect(ui.t("ui.imagePreview.alt")).toBe("Pré-visualização da imagem"); // beyond the kit's own texts
    expect(screen.getByText("Fechar")).toBeTruthy();
  });

  it("leaves the kit's English fallback outside the bridge", () => {
    let ui!: ReturnType<typeof useI18n>;
    function Probe() {
      ui = useI18n();
      return null;
    }
    render(() => <Probe />);
    expect(ui.locale()).toBe("en");
    expect(ui.t("ui.common.close")).toBe("Close");
    // @ts-expect-error the kit's translator takes known keys too
    expect(ui.t("ui.unknown.key")).toBe("ui.unknown.key");
  });
});
