import { describe, expect, it } from "vitest";
import { buildAppDictionaries } from "./dictionaries";
import { fill, fillAll, translate } from "./translate";

describe("translate", () => {
  const dictionaries = buildAppDictionaries({
    en: {
      app: { "a.title": "Title", "a.title.long": "Long title", "a.only": "English only", "a.hi": "Hi {{ name }}" },
      ui: { "ui.close": "Close" },
    },
    de: { app: { "a.title": "Titel", "a.hi": "Hallo {{name}}" }, ui: { "ui.close": "Schließen" } },
    fr: { ui: { "ui.close": "Fermer" } },
  });

  it.each([
    ["de", "a.title", undefined, "Titel"],
    ["de", ".a.title", undefined, "Titel"], // a leading full stop is ignored
    ["de", "a.title.long", undefined, "Long title"], // missing in the locale: English
    ["de", "a.only", undefined, "English only"],
    ["fr", "a.title", undefined, "Title"], // a locale with only shared-component texts
    ["fr", "ui.close", undefined, "Fermer"],
    ["de", "a.hi", { name: "Ada" }, "Hallo Ada"],
    ["en", "a.hi", { name: "Ada" }, "Hi Ada"], // blanks inside the braces
    ["en", "a.hi", undefined, "Hi {{ name }}"],
    ["th", "a.title", undefined, "Title"], // a locale without any files is English
    ["de", "a.missing", undefined, undefined], // missing in English: nothing
    ["de", "constructor", undefined, undefined], // no Object member leaks through
    ["de", "toString", undefined, undefined],
  ] as const)("%s %s %j → %j", (locale, key, params, expected) => {
    expect(translate(dictionaries[locale], key, params)).toBe(expected);
  });

  it("shares one dictionary among the locales that bring no texts", () => {
    expect(dictionaries.th).toBe(dictionaries.en);
    expect(dictionaries.de).not.toBe(dictionaries.en);
  });
});

describe("placeholders", () => {
  it.each([
    ["{{name}} and {{name}}", { name: "x" }, "x and x", "x and x"],
    ["{{  name  }}!", { name: "x" }, "x!", "x!"],
    ["{{a}}/{{b}}", { a: 1 }, "1/{{b}}", "1/"],
    ["{{a}}", { a: undefined }, "{{a}}", ""],
    ["{{a}}", { a: 0 }, "0", "0"],
    ["{{a}}", { a: false }, "false", "false"],
    ["{{a}}", { a: null }, "null", "null"],
    ["{{a}}", { a: "$& $1 $$" }, "$& $1 $$", "$& $1 $$"], // no replacement patterns
    ["{{a}}", { a: "{{b}}", b: "no" }, "{{b}}", "{{b}}"], // filled once, not again
    ["{a} {{ }} {{a b}}", { a: "x" }, "{a} {{ }} {{a b}}", "{a} {{ }} {{a b}}"],
  ] as const)("%j with %j", (text, params, application, fallback) => {
    expect(fill(text, params)).toBe(application);
    expect(fillAll(text, params)).toBe(fallback);
  });

  it("leaves a text alone without parameters", () => {
    expect(fill("Hi {{name}}")).toBe("Hi {{name}}");
  });
});
