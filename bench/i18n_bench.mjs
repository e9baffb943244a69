// Dictionary start-up cost against the JSON-parse floor, lookup cost, and the
// bytes the dictionaries add to the main bundle.
// Load: compiling and running a fresh copy of the built dictionaries module
// (vite's production output: the JSON files as embedded JSON texts, then the
// merge of every locale over English and one desktop dictionary). Floor: JSON.parse
// of the same dictionary files as one JSON text, in the same run.
// Two data sets: the dictionaries present now, and all seventeen locales with
// the key counts they are meant to reach (the missing translations stood in
// for by English-length texts), so the figure holds once they land.
//
//   node bench/i18n_bench.mjs [rounds]
import { cpSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { pathToFileURL } from "node:url";
import { gzipSync } from "node:zlib";

const ROUNDS = Number(process.argv[2] ?? 50);
const WEB = new URL("../web/", import.meta.url).pathname;
const I18N = join(WEB, "i18n");
const { build } = await import(pathToFileURL(createRequire(join(WEB, "package.json")).resolve("vite")).href);

const LOCALES = ["zh", "zht", "ko", "de", "es", "fr", "da", "ja", "pl", "ru", "bs", "ar", "no", "br", "th", "tr"];
const COUNTS = { zh: [941, 201], zht: [854, 141] }; // others: 840 application, 141 shared-component texts

function readDictionaries(dir) {
  const out = {};
  for (const locale of readdirSync(dir))
    for (const file of readdirSync(join(dir, locale)))
      (out[locale] ??= {})[file.replace(/\.json$/, "")] = JSON.parse(readFileSync(join(dir, locale, file), "utf8"));
  return out;
}

function standIns(dir, en) {
  const pick = (dict, n, tag) =>
    Object.fromEntries(
      Object.entries(dict)
        .slice(0, n)
        .map(([k, v]) => [k, v.length ? `${v.slice(0, -1)}${tag}` : v]),
    );
  for (const locale of LOCALES) {
    const [app, ui] = COUNTS[locale] ?? [840, 141];
    const folder = join(dir, locale);
    mkdirSync(folder, { recursive: true });
    writeFileSync(join(folder, "app.json"), JSON.stringify(pick(en.app, app, locale[0])));
    writeFileSync(join(folder, "ui.json"), JSON.stringify(pick(en.ui, ui, locale[0])));
    if (locale !== "th" && locale !== "tr")
      writeFileSync(join(folder, "desktop.json"), JSON.stringify(pick(en.desktop, 53, locale[0])));
  }
}

async function bundle(root) {
  writeFileSync(
    join(root, "entry.ts"),
    `import { appDictionaries, buildDesktopDictionary } from "./dictionaries";
import { translate } from "./translate";
export const desktop = buildDesktopDictionary("en");
export { appDictionaries, translate };
`,
  );
  await build({
    root,
    logLevel: "silent",
    configFile: false,
    build: {
      outDir: join(root, "out"),
      target: "es2022",
      lib: { entry: join(root, "entry.ts"), formats: ["iife"], name: "HalviI18n", fileName: () => "i18n.js" },
    },
  });
  return join(root, "out", "i18n.js");
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function measure(name, withStandIns) {
  const root = mkdtempSync(join(tmpdir(), "halvi-i18n-bench-"));
  try {
    for (const file of ["dictionaries.ts", "locales.ts", "translate.ts"]) cpSync(join(I18N, file), join(root, file));
    cpSync(join(I18N, "dictionaries"), join(root, "dictionaries"), { recursive: true });
    if (withStandIns) standIns(join(root, "dictionaries"), readDictionaries(join(root, "dictionaries")).en);
    const data = readDictionaries(join(root, "dictionaries"));
    const oneText = JSON.stringify(data);
    const out = await bundle(root);
    const code = readFileSync(out);
    const source = `${code.toString("utf8")}\nreturn HalviI18n;`;

    const load = [];
    const floor = [];
    let mod;
    for (let r = 0; r < ROUNDS; r++) {
      let t0 = performance.now();
      mod = new Function(source)();
      load.push(performance.now() - t0);
      t0 = performance.now();
      JSON.parse(oneText);
      floor.push(performance.now() - t0);
    }

    const keys = Object.keys(mod.appDictionaries.en);
    const dict = mod.appDictionaries.de;
    // Best of 20 batches: a lookup alone, and one that fills a parameter.
    const lookupNs = (params) => {
      let best = Infinity;
      let sink = 0;
      for (let batch = 0; batch < 20; batch++) {
        const t0 = performance.now();
        for (let i = 0; i < 20_000; i++) sink += mod.translate(dict, keys[i % keys.length], params)?.length ?? 0;
        best = Math.min(best, ((performance.now() - t0) * 1e6) / 20_000);
      }
      if (sink === 0) throw new Error("no texts found");
      return best;
    };
    const plain = lookupNs(undefined);
    const filled = lookupNs({ count: 3, name: "x" });

    // The minimum is the steadiest figure on a busy machine; the median is shown beside it.
    const l = Math.min(...load);
    const f = Math.min(...floor);
    console.log(
      `${name}: ${Object.keys(data).length} locales, ${(oneText.length / 1024).toFixed(0)} KiB as one JSON text`,
    );
    console.log(`  load (module eval + merge) ${l.toFixed(2)} ms  (median ${median(load).toFixed(2)})`);
    console.log(`  JSON.parse floor           ${f.toFixed(2)} ms  (median ${median(floor).toFixed(2)})`);
    console.log(`  ratio                      ${(l / f).toFixed(2)}x  (minima of ${ROUNDS} rounds)`);
    console.log(
      `  lookup                     ${plain.toFixed(0)} ns, ${filled.toFixed(0)} ns with parameters  (best of 20 batches)`,
    );
    console.log(
      `  bundle                     ${(code.length / 1024).toFixed(1)} KiB, ${(gzipSync(code, { level: 9 }).length / 1024).toFixed(1)} KiB gzip`,
    );
  } finally {
    if (!process.env.KEEP) rmSync(root, { recursive: true, force: true });
    else console.log(root);
  }
}

await measure("present dictionaries", false);
await measure("all seventeen locales", true);
