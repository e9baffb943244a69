// Dictionary start-up cost against the JSON-parse floor, lookup cost, and the
// bytes the dictionaries add to the main bundle.
// Load: compiling and running a fresh copy of the built dictionaries module
// (vite's production output: each file an object literal, then every locale
// layered over English and one desktop dictionary built). Floor: JSON.parse
// of the same dictionary files as one JSON text, alternating with the load in
// the same run. Two data sets: the dictionaries present now, and all
// seventeen locales at the key counts they are meant to reach (missing
// translations stood in for by English-length texts).
// Runs in node (V8); with --webkit also in the real window (the engine the
// interface runs in), which needs a display and a session bus:
//
//   node bench/i18n_bench.mjs [rounds]
//   dbus-run-session -- xvfb-run -a -s "-screen 0 1600x1200x24" node bench/i18n_bench.mjs [rounds] --webkit
import { cpSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { pathToFileURL } from "node:url";
import { gzipSync } from "node:zlib";

const args = process.argv.slice(2);
const WEBKIT = args.includes("--webkit");
const ROUNDS = Number(args.find((a) => /^\d+$/.test(a)) ?? 50);
const WEB = new URL("../web/", import.meta.url).pathname;
const I18N = join(WEB, "i18n");
const { build } = await import(pathToFileURL(createRequire(join(WEB, "package.json")).resolve("vite")).href);

const LOCALES = ["zh", "zht", "ko", "de", "es", "fr", "da", "ja", "pl", "ru", "bs", "ar", "no", "br", "th", "tr"];
const COUNTS = { zh: [941, 201], zht: [854, 141] }; // others: 840 application, 141 shared-component texts

function readDictionaries(dir) {
  const out = {};
  for (const locale of readdirSync(dir))
    for (const file of readdirSync(join(dir, locale)).filter((f) => f.endsWith(".json")))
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

/** Builds the dictionaries module as a script whose body returns its exports. */
async function bundle(withStandIns) {
  const root = mkdtempSync(join(tmpdir(), "halvi-i18n-bench-"));
  try {
    for (const file of ["dictionaries.ts", "locales.ts", "translate.ts", "testing/sources.ts"])
      cpSync(join(I18N, file), join(root, file));
    cpSync(join(I18N, "dictionaries"), join(root, "dictionaries"), { recursive: true });
    if (withStandIns) standIns(join(root, "dictionaries"), readDictionaries(join(root, "dictionaries")).en);
    const data = readDictionaries(join(root, "dictionaries"));
    writeFileSync(
      join(root, "entry.ts"),
      `import { buildAppDictionaries, buildDesktopDictionary } from "./dictionaries";
import { sources } from "./testing/sources";
import { translate } from "./translate";
export const appDictionaries = buildAppDictionaries(sources);
export const desktop = buildDesktopDictionary("en");
export { translate };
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
        // Every locale at once, as one script (the interface fetches each as a chunk of its own).
        rollupOptions: { output: { inlineDynamicImports: true } },
      },
    });
    const code = readFileSync(join(root, "out", "i18n.js"), "utf8");
    return {
      locales: Object.keys(data).length,
      oneText: JSON.stringify(data),
      code,
      body: `${code}\nreturn HalviI18n;`,
    };
  } finally {
    rmSync(root, { recursive: true, force: true });
  }
}

// Runs where it is evaluated (node, or the page through WebDriver): the two
// timings alternate, each over a batch long enough for a coarse clock (the
// webview's ticks in whole milliseconds); lookups are the best of 20 batches.
function measureHere(body, oneText, rounds) {
  const time = (n, f) => {
    const t0 = performance.now();
    for (let i = 0; i < n; i++) f();
    return (performance.now() - t0) / n;
  };
  let mod;
  const evaluate = () => (mod = new Function(body)());
  const parse = () => JSON.parse(oneText);
  const t0 = performance.now();
  let n = 0;
  while (performance.now() - t0 < 50) (evaluate(), parse(), n++); // about 100 ms a timing
  const batch = Math.max(2, 2 * n);
  const load = [];
  const floor = [];
  for (let r = 0; r < rounds; r++) {
    load.push(time(batch, evaluate));
    floor.push(time(batch, parse));
  }
  const keys = Object.keys(JSON.parse(oneText).en.app);
  const dict = mod.appDictionaries.de;
  const lookupNs = (params) => {
    let best = Infinity;
    let sink = 0;
    for (let batch = 0; batch < 20; batch++) {
      const t0 = performance.now();
      for (let i = 0; i < 100000; i++) sink += mod.translate(dict, keys[i % keys.length], params)?.length ?? 0;
      best = Math.min(best, ((performance.now() - t0) * 1e6) / 100000);
    }
    if (sink === 0) throw new Error("no texts found");
    return best;
  };
  return { load, floor, batch, plain: lookupNs(undefined), filled: lookupNs({ count: 3, name: "x" }) };
}

const sorted = (xs) => [...xs].sort((a, b) => a - b);
const at = (xs, q) => sorted(xs)[Math.floor((xs.length - 1) * q)];

function report(engine, name, b, r) {
  // The minimum is the steadiest figure on a busy machine; the median is shown beside it.
  const [l, f] = [at(r.load, 0), at(r.floor, 0)];
  console.log(`${engine}, ${name}: ${b.locales} locales, ${(b.oneText.length / 1024).toFixed(0)} KiB as one JSON text`);
  console.log(`  load (module eval + merge) ${l.toFixed(2)} ms  (median ${at(r.load, 0.5).toFixed(2)})`);
  console.log(`  JSON.parse floor           ${f.toFixed(2)} ms  (median ${at(r.floor, 0.5).toFixed(2)})`);
  console.log(
    `  ratio                      ${(l / f).toFixed(2)}x minima, ${(at(r.load, 0.5) / at(r.floor, 0.5)).toFixed(2)}x medians  (${ROUNDS} rounds of ${r.batch})`,
  );
  console.log(`  lookup                     ${r.plain.toFixed(0)} ns, ${r.filled.toFixed(0)} ns with parameters`);
}

const sets = [
  ["present dictionaries", await bundle(false)],
  ["all seventeen locales", await bundle(true)],
];
for (const [name, b] of sets) {
  const gz = gzipSync(Buffer.from(b.code), { level: 9 }).length;
  console.log(`bundle, ${name}: ${(b.code.length / 1024).toFixed(1)} KiB, ${(gz / 1024).toFixed(1)} KiB gzip`);
}
for (const [name, b] of sets) report("node", name, b, measureHere(b.body, b.oneText, ROUNDS));

if (WEBKIT) {
  const { launch, makeHome } = await import("../tools/e2e/harness.mjs");
  const home = makeHome();
  const { driver, stop } = await launch({ env: home.env });
  try {
    await driver.manage().setTimeouts({ script: 600000 });
    const script = `const done = arguments[arguments.length - 1];
      try { done({ ok: (${measureHere.toString()})(arguments[0], arguments[1], arguments[2]) }); } catch (e) { done({ err: String(e) }); }`;
    for (const [name, b] of sets) {
      const r = await driver.executeAsyncScript(script, b.body, b.oneText, ROUNDS);
      if (r.err) throw new Error(r.err);
      report("webkit", name, b, r.ok);
    }
  } finally {
    await stop();
    home.cleanup();
  }
}
