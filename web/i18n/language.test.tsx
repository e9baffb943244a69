import { cleanup, render, screen } from "@solidjs/testing-library";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useI18n } from "../kit/i18n";
import { resetStorages, storageFor } from "../shell/persist/lifecycle";
import { GLOBAL_STORE } from "../shell/persist/names";
import { resetStores } from "../shell/persist/store";
import { installFakeHost, settle, type FakeHost } from "../shell/testing/fake-host";
import { LanguageProvider, UiI18nBridge, useLanguage, type Language } from "./language";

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
  await settle(50);
  expect(screen.getByRole("paragraph")).toBeTruthy();
  return language;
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
    language.setLocale("ja");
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
    expect(language.t("no.such.key")).toBeUndefined();
    expect(language.locales).toHaveLength(17);
    expect(language.label("br")).toBe("Português (Brasil)");
    expect(language.label("zht")).toBe("繁體中文");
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
    await settle(50);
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
    expect(ui.t("ui.unknown.key")).toBe("ui.unknown.key");
  });
});
