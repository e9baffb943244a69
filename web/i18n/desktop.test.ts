import { afterEach, describe, expect, it, vi } from "vitest";
import { GLOBAL_STORE } from "../shell/persist/names";
import { desktopLocale, desktopReady, initI18n, resetDesktopI18n, storedLocale, t } from "./desktop";

const storeWith = (value: unknown) => vi.fn(async (_name: string) => ({ get: vi.fn(async (_key: string) => value) }));

afterEach(() => resetDesktopI18n());

describe("initI18n", () => {
  it.each([
    ['{"locale":"de"}', "de"],
    ['"fr"', "fr"],
    ["ja", "ja"], // a bare code that is no JSON
    [{ locale: "zht" }, "zht"],
    ["th", "en"], // no desktop texts in Thai: the detected locale stays
    ['{"locale":"tr"}', "en"],
    ['{"locale":"xx"}', "en"],
    ["{not json", "en"],
    [null, "en"],
    [42, "en"],
  ])("stored %j → %s", async (value, locale) => {
    const load = storeWith(value);
    await initI18n(load);
    expect(load).toHaveBeenCalledWith(GLOBAL_STORE);
    expect(desktopLocale()).toBe(locale);
  });

  it("has the stored locale's texts in place when it settles, and says so", async () => {
    const run = initI18n(storeWith('{"locale":"es"}'));
    expect(desktopReady()).toBe(false);
    await run;
    expect([desktopReady(), desktopLocale()]).toEqual([true, "es"]);
    expect(t("desktop.server.local")).toBe("Servidor local");
    expect(t("error.page.version", { version: "2" })).not.toBe("Version: 2"); // the application texts too
    resetDesktopI18n();
    expect([desktopReady(), t("desktop.server.local")]).toEqual([false, "Local Server"]);
  });

  it("keeps the detected locale when the store cannot be read", async () => {
    await initI18n(async () => ({ get: () => Promise.reject(new Error("boom")) }));
    expect(desktopLocale()).toBe("en");
    resetDesktopI18n();
    await initI18n(() => Promise.reject(new Error("no store")));
    expect(desktopLocale()).toBe("en");
  });

  it("reads the store once however often it is called", async () => {
    const load = storeWith('{"locale":"de"}');
    const first = initI18n(load);
    const second = initI18n(storeWith('{"locale":"fr"}'));
    expect(second).toBe(first);
    await Promise.all([first, second, initI18n(load)]);
    expect(load).toHaveBeenCalledTimes(1);
    expect(desktopLocale()).toBe("de");
  });
});

describe("desktop t", () => {
  it("answers desktop and application texts with the application placeholder rule", () => {
    expect(t("desktop.server.local")).toBe("Local Server");
    expect(t("desktop.dialog.chooseFolder")).toBe("Choose a folder");
    expect(t("error.page.version", { version: "1.3.25" })).toBe("Version: 1.3.25");
    expect(t("error.page.version")).toBe("Version: {{version}}");
    // @ts-expect-error shared-component texts are not desktop texts
    expect(t("ui.common.close")).toBeUndefined();
    // @ts-expect-error a key written out must be a known one
    expect(t("desktop.nothing")).toBeUndefined();
  });

  it("reads a stored record as the Language context writes it", () => {
    expect(storedLocale(JSON.stringify({ locale: "br" }))).toBe("br");
  });
});
