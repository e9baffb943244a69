// Invariants over every dictionary present: they hold for English and guard
// each translation dropped in beside it.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { beforeAll, describe, expect, it } from "vitest";
import { fallbackTranslator, KIT_TEXTS } from "../kit/i18n";
import { appDictionary, buildDesktopDictionary, english, FAMILIES, isLoaded, loadLocale } from "./dictionaries";
import { desktopLocales, isLocale, LABELS, labelKey, locales } from "./locales";
import { sources } from "./testing/sources";
import { translate } from "./translate";

// vitest runs from the web folder.
const WEB = process.cwd();
const HERE = join(WEB, "i18n");

const placeholders = (text: string) => new Set([...text.matchAll(/\{\{\s*([^{}\s]+)\s*\}\}/g)].map((m) => m[1]));
const translations = Object.entries(sources).filter(([folder]) => folder !== "en");

/** The English keys by family, as listed in testing/english-keys.txt ("namespace (count): a, b, ..."). */
function listedKeys(): Record<string, { keys: string[]; counts: [string, number, number][] }> {
  const text = readFileSync(join(HERE, "testing/english-keys.txt"), "utf8");
  const out: Record<string, { keys: string[]; counts: [string, number, number][] }> = {};
  let family = "";
  for (const line of text.split("\n")) {
    const header = /^# (\w+)$/.exec(line);
    if (header) family = header[1]!;
    const row = /^([\w.]+) \((\d+)\): (.*)$/.exec(line);
    if (!row) continue;
    const names = row[3]!.split(", ");
    const entry = (out[family] ??= { keys: [], counts: [] });
    entry.keys.push(...names.map((n) => `${row[1]}.${n}`));
    entry.counts.push([row[1]!, Number(row[2]), names.length]);
  }
  return out;
}

describe("dictionary files", () => {
  it("are flat maps of texts, in folders named by locale", () => {
    for (const [folder, files] of Object.entries(sources)) {
      expect(isLocale(folder), `folder ${folder}`).toBe(true);
      for (const family of FAMILIES) {
        for (const [key, text] of Object.entries(files[family] ?? {}))
          expect(typeof text, `${folder}/${family}.json ${key}`).toBe("string");
      }
    }
  });

  it("English has exactly the listed keys, in order", () => {
    const listed = listedKeys();
    for (const family of FAMILIES) {
      for (const [namespace, count, found] of listed[family]!.counts) expect(found, namespace).toBe(count);
      expect(Object.keys(english[family])).toEqual(listed[family]!.keys);
    }
    expect([
      Object.keys(english.app).length,
      Object.keys(english.ui).length,
      Object.keys(english.desktop).length,
    ]).toEqual([963, 203, 53]);
  });

  it("each family keeps to its prefix", () => {
    for (const [folder, files] of Object.entries(sources)) {
      for (const key of Object.keys(files.app ?? {})) expect(key, folder).not.toMatch(/^(ui|desktop)\./);
      for (const key of Object.keys(files.ui ?? {})) expect(key, folder).toMatch(/^ui\./);
      for (const key of Object.keys(files.desktop ?? {})) expect(key, folder).toMatch(/^desktop\./);
    }
  });

  it.each(translations)("%s has no key that English lacks", (folder, files) => {
    for (const family of FAMILIES) {
      const extra = Object.keys(files[family] ?? {}).filter((k) => !Object.hasOwn(english[family], k));
      expect(extra, `${folder}/${family}.json`).toEqual([]);
    }
  });

  // None dropped (the value would never show) and none added (it would show raw).
  it.each(translations)("%s uses exactly the placeholders of the English text", (folder, files) => {
    const faults: string[] = [];
    for (const family of FAMILIES) {
      for (const [key, text] of Object.entries(files[family] ?? {})) {
        const wanted = placeholders(english[family][key] ?? "");
        const found = placeholders(text);
        const dropped = [...wanted].filter((name) => !found.has(name));
        const added = [...found].filter((name) => !wanted.has(name));
        if (dropped.length || added.length)
          faults.push(`${family}.json ${key}: dropped [${dropped.join(", ")}] added [${added.join(", ")}]`);
      }
    }
    expect(faults, folder).toEqual([]);
  });

  // A translation holds every English text of the families it ships; a text
  // may stay as in English only when each of its words is kept on purpose
  // (listed on a "Kept:" line of the locale's terms.md) or has no letters.
  it.each(translations)("%s is complete, non-empty, translated and free of markup", (folder, files) => {
    const termsPath = join(HERE, "dictionaries", folder, "terms.md");
    const terms = statSync(termsPath, { throwIfNoEntry: false }) ? readFileSync(termsPath, "utf8") : "";
    const kept = new Set([...terms.matchAll(/^Kept: (.*)$/gm)].flatMap((m) => m[1]!.split(",").map((w) => w.trim())));
    const keptText = (text: string) =>
      Object.values(LABELS).includes(text) ||
      text
        .replace(/\{\{[^{}]*\}\}/g, " ")
        .split(/\s+/)
        .every((word) => kept.has(word) || !/\p{L}/u.test(word));
    const families = FAMILIES.filter((f) => f !== "desktop" || (desktopLocales as readonly string[]).includes(folder));
    for (const family of families) {
      const own = files[family] ?? {};
      const where = `${folder}/${family}.json`;
      const entries = Object.entries(own);
      const missing = Object.keys(english[family]).filter((key) => !Object.hasOwn(own, key));
      // Texts split around a link or a name may leave one side empty.
      const empty = entries.filter(([key, text]) => !/\.(prefix|suffix)$/.test(key) && text.trim() === "");
      const untranslated = entries.filter(
        ([key, text]) => text !== "" && text === english[family][key] && !keptText(text),
      );
      const markup = entries.filter(([, text]) => /<\/?[a-z][^>]*>/i.test(text));
      expect(missing, `${where} missing`).toEqual([]);
      expect(empty, `${where} empty`).toEqual([]);
      expect(untranslated, `${where} untranslated`).toEqual([]);
      expect(markup, `${where} markup`).toEqual([]);
    }
  });

  // French sets a no-break space before ? ! ; : » and after «; Chinese writes
  // the full-width colon. The colons of an address ("http://host:4096") are neither.
  const TYPOGRAPHY: [string, RegExp][] = [
    ["fr", /(?:^|[^\u00a0\u202f])(?:[?!;»]|:(?!\/\/|\d))|«(?![\u00a0\u202f])/],
    ["zh", /:(?!\/\/|\d)/],
    ["zht", /:(?!\/\/|\d)/],
  ];
  it.each(TYPOGRAPHY)("%s texts follow the locale's punctuation", (folder, fault) => {
    const wrong = FAMILIES.flatMap((family) =>
      Object.entries(sources[folder]?.[family] ?? {}).filter(([, text]) => fault.test(text)),
    );
    expect(wrong).toEqual([]);
  });

  it("has no desktop texts in Thai or Turkish", () => {
    expect(sources.th?.desktop).toBeUndefined();
    expect(sources.tr?.desktop).toBeUndefined();
  });
});

// Runs before any other test of this file loads a locale.
describe("a locale's chunk", () => {
  it("is English until fetched, fetched once however often asked, then layered over English", async () => {
    expect([isLoaded("en"), isLoaded("ko")]).toEqual([true, false]);
    expect(appDictionary("ko")).toBe(appDictionary("en"));
    expect(buildDesktopDictionary("ko")["desktop.server.local"]).toBe("Local Server");
    const first = loadLocale("ko");
    expect(loadLocale("ko")).toBe(first);
    await first;
    expect(isLoaded("ko")).toBe(true);
    expect(translate(appDictionary("ko"), "common.save")).toBe(sources.ko?.app?.["common.save"]);
    expect(buildDesktopDictionary("ko")["desktop.server.local"]).toBe(sources.ko?.desktop?.["desktop.server.local"]);
    expect(translate(appDictionary("ko"), "common.save")).not.toBe("Save");
    expect(translate(appDictionary("en"), "common.save")).toBe("Save"); // English itself is untouched
  });
});

describe("merged dictionaries", () => {
  beforeAll(() => Promise.all(locales.map(loadLocale)));

  it("resolve a key and its longer keys alike, in every locale", () => {
    // Keys that are both a text and the start of longer keys ("a" and "a.b").
    const keys = [...Object.keys(english.app), ...Object.keys(english.ui), ...Object.keys(english.desktop)];
    const pairs = keys.flatMap((k) =>
      keys.filter((other) => other.startsWith(`${k}.`)).map((longer) => [k, longer] as const),
    );
    expect(new Set(pairs.map(([k]) => k)).size).toBe(37);
    const dictionaries = [
      ...locales.map((l) => [l, appDictionary(l)] as const),
      ...desktopLocales.map((l) => [`${l} desktop`, buildDesktopDictionary(l)] as const),
    ];
    for (const [name, dictionary] of dictionaries) {
      for (const [key, longer] of pairs) {
        if (key.startsWith("desktop.") !== name.endsWith("desktop")) continue;
        expect(translate(dictionary, key), `${name} ${key}`).toEqual(expect.any(String));
        expect(translate(dictionary, longer), `${name} ${longer}`).toEqual(expect.any(String));
      }
    }
  });

  it("name every language the same in all locales", () => {
    for (const locale of locales) {
      for (const code of locales)
        expect(translate(appDictionary(locale), labelKey(code)), `${locale} ${code}`).toBe(LABELS[code]);
    }
  });

  it("back every locale with all English keys", () => {
    const all = [...Object.keys(english.app), ...Object.keys(english.ui)];
    for (const locale of locales) {
      const unresolved = all.filter((key) => translate(appDictionary(locale), key) === undefined);
      expect(unresolved, locale).toEqual([]);
    }
    for (const locale of desktopLocales)
      expect(Object.keys(buildDesktopDictionary(locale)).length, locale).toBe(963 + 53);
  });

  it("leave out the two texts that fall back to built-in wording", () => {
    for (const locale of locales) {
      expect(translate(appDictionary(locale), "error.chain.optimizePromptEmpty")).toBeUndefined();
      expect(translate(appDictionary(locale), "error.chain.optimizePromptRouteUnavailable")).toBeUndefined();
    }
  });

  it.each([
    ["common.moreCountSuffix", " (+{{count}} more)"],
    ["error.chain.responseBody", "Response body:\n{{body}}"],
    ["error.chain.configFrontmatterError", "Failed to parse frontmatter in {{path}}:\n{{message}}"],
    [
      "error.chain.configDirectoryTypo",
      'Directory "{{dir}}" in {{path}} is not valid. Rename the directory to "{{suggestion}}" or remove it. This is a common typo.',
    ],
    ["session.delete.confirm", 'Delete session "{{name}}"?'],
    ["ui.message.duration.minutesSeconds", "{{minutes}}m {{seconds}}s"],
  ])("English %s keeps its exact text", (key, text) => {
    expect(appDictionary("en")[key]).toBe(text);
  });
});

// Literal keys handed to a translator anywhere in the interface's code.
const SKIP = new Set(["node_modules", "dist", "system"]);
const KEY = String.raw`["'\x60]([a-z][\w-]*(?:\.[\w-]+)+)["'\x60]`;
const CALLS = [
  new RegExp(String.raw`(?<![\w$])t\(\s*${KEY}`, "g"),
  new RegExp(String.raw`(?<![\w$])tr\(\s*[\w$.?]+\s*,\s*${KEY}`, "g"),
];
// Looked up on purpose with a built-in fallback and never in a dictionary.
const ABSENT = new Set(["error.chain.optimizePromptEmpty", "error.chain.optimizePromptRouteUnavailable"]);

function sourceFiles(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (SKIP.has(name)) return [];
    if (statSync(path).isDirectory()) return sourceFiles(path);
    return /\.tsx?$/.test(name) && !/\.test\.tsx?$/.test(name) ? [path] : [];
  });
}

describe("keys used by the code", () => {
  it("all exist in English", () => {
    const known = { ...english.app, ...english.ui, ...english.desktop };
    const missing: string[] = [];
    for (const file of sourceFiles(WEB)) {
      const text = readFileSync(file, "utf8");
      for (const pattern of CALLS)
        for (const [, key] of text.matchAll(pattern))
          if (!Object.hasOwn(known, key!) && !ABSENT.has(key!)) missing.push(`${file.slice(WEB.length)}: ${key}`);
    }
    expect(missing).toEqual([]);
  });
});

describe("the kit's own English texts", () => {
  it("are the English shared-component family, which the running interface replaces by the locale's", () => {
    expect(KIT_TEXTS).toEqual({ ...english.ui });
    // Outside the bridge every "ui." key answers its text, never itself.
    const t = fallbackTranslator(KIT_TEXTS);
    const raw = Object.keys(english.ui).filter((key) => t(key) === key);
    expect(raw).toEqual([]);
  });
});
