import { describe, expect, it } from "vitest";
import { browserLanguages, detectDesktopLocale, detectLocale } from "./locales";

describe("locale detection", () => {
  it.each([
    [["zh-TW", "en"], "zh", "zh"], // zh-tw does not contain "hant"
    [["zh-Hant-TW"], "zht", "zht"],
    [["zh-hant"], "zht", "zht"],
    [["ZH-CN"], "zh", "zh"],
    [["nn-NO"], "no", "no"],
    [["nb"], "no", "no"],
    [["no"], "no", "no"],
    [["pt-PT"], "br", "br"],
    [["pt-BR"], "br", "br"],
    [["sv-SE"], "en", "en"],
    [["sv-SE", "de-AT"], "de", "de"], // the first language some rule matches decides
    [["de-AT", "fr"], "de", "de"],
    [["  ja-JP "], "ja", "ja"],
    [["th-TH", "fr"], "th", "fr"], // no desktop texts in Thai: the next language
    [["tr", "ko"], "tr", "ko"],
    [["tr"], "tr", "en"],
    [["bs-BA"], "bs", "bs"],
    [["ar-EG"], "ar", "ar"],
    [["en-GB", "de"], "en", "en"],
    [[], "en", "en"],
  ])("%j → %s (desktop %s)", (languages, locale, desktop) => {
    expect(detectLocale(languages)).toBe(locale);
    expect(detectDesktopLocale(languages)).toBe(desktop);
  });

  it.each([
    [{ languages: ["de-DE", " EN ", ""], language: "fr" }, ["de-de", "en"]],
    [{ languages: [], language: "Pt-PT" }, ["pt-pt"]],
    [{ languages: [], language: "" }, []],
  ])("browser languages of %j", (nav, expected) => {
    expect(browserLanguages(nav)).toEqual(expected);
  });
});
