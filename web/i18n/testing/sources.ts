// Every dictionary file present, read at once: for the tests that check the
// files themselves. The interface loads them through dictionaries.ts.
import { FAMILIES, type Family, type LocaleFiles } from "../dictionaries";
import type { Dictionary } from "../translate";

const found = import.meta.glob<Dictionary>("../dictionaries/*/*.json", { eager: true, import: "default" });

/** The dictionary files present, by folder name and family. */
export const sources: Readonly<Record<string, LocaleFiles>> = (() => {
  const out: Record<string, LocaleFiles> = {};
  for (const [path, dictionary] of Object.entries(found)) {
    const match = /\/dictionaries\/([^/]+)\/([^/]+)\.json$/.exec(path);
    if (!match) continue;
    const [, folder = "", family = ""] = match;
    if (!(FAMILIES as readonly string[]).includes(family)) continue;
    (out[folder] ??= {})[family as Family] = dictionary;
  }
  return out;
})();
