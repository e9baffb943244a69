// Dictionary start-up cost as the page pays it: a cold evaluation (source
// never run before, so no compiled code to reuse) of English as the start-up
// bundle holds it and of the one shown locale's chunk, each as vite builds
// it (every file its JSON text, parsed), the locale then layered over English.
// Floor: JSON.parse of the same dictionary files, layered the same way.
// Batches of the two sides alternate and a floor slower than its load is
// reported as broken (bench/floor_check.mjs). Also the lookup cost and the
// bytes of the two scripts.
// Runs in node (V8); with --webkit also in the real window (the engine the
// interface runs in), which needs a display and a session bus:
//
//   node bench/i18n_bench.mjs [rounds] [locale]
//   dbus-run-session -- xvfb-run -a -s "-screen 0 1600x1200x24" node bench/i18n_bench.mjs [rounds] [locale] --webkit
import { cpSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { pathToFileURL } from "node:url";
import { gzipSync } from "node:zlib";
import { alternate, report } from "./floor_check.mjs";

const args = process.argv.slice(2);
const WEBKIT = args.includes("--webkit");
const ROUNDS = Number(args.find((a) => /^\d+$/.test(a)) ?? 20);
const LOCALE = args.find((a) => /^[a-z]{2,3}$/.test(a)) ?? "de";
const WEB = new URL("../web/", import.meta.url).pathname;
const DICTIONARIES = join(WEB, "i18n", "dictionaries");
const { build } = await import(pathToFileURL(createRequire(join(WEB, "package.json")).resolve("vite")).href);

const filesOf = (locale) =>
  readdirSync(join(DICTIONARIES, locale))
    .filter((f) => f.endsWith(".json"))
    .map((f) => f.replace(/\.json$/, ""));

/** vite's build of one locale's files as a script whose body returns { family: dictionary }. */
async function script(locale, name, extra = "") {
  const root = mkdtempSync(join(tmpdir(), "halvi-i18n-bench-"));
  try {
    cpSync(join(DICTIONARIES, locale), join(root, locale), { recursive: true });
    cpSync(join(WEB, "i18n", "translate.ts"), join(root, "translate.ts"));
    const families = filesOf(locale);
    writeFileSync(
      join(root, "entry.ts"),
      families.map((f) => `import ${f} from "./${locale}/${f}.json";`).join("\n") +
        `\nexport const files = { ${families.join(", ")} };\n${extra}`,
    );
    await build({
      root,
      logLevel: "silent",
      configFile: false,
      // As web/vite.config.ts builds the dictionaries.
      json: { stringify: true, namedExports: false },
      build: {
        outDir: join(root, "out"),
        target: "es2022",
        lib: { entry: join(root, "entry.ts"), formats: ["iife"], name, fileName: () => "out.js" },
      },
    });
    const code = readFileSync(join(root, "out", "out.js"), "utf8");
    const json = Object.fromEntries(
      families.map((f) => [f, readFileSync(join(DICTIONARIES, locale, `${f}.json`), "utf8")]),
    );
    return { code, json };
  } finally {
    rmSync(root, { recursive: true, force: true });
  }
}

const en = await script("en", "HalviEnglish", 'export { translate } from "./translate";');
const own = await script(LOCALE, "HalviLocale");
for (const [name, s] of [
  ["English, in the start-up bundle", en],
  [`${LOCALE}, its own chunk`, own],
]) {
  const gz = gzipSync(Buffer.from(s.code), { level: 9 }).length;
  console.log(`script, ${name}: ${(s.code.length / 1024).toFixed(1)} KiB, ${(gz / 1024).toFixed(1)} KiB gzip`);
}

// Runs where it is evaluated (node, or the page through WebDriver). One
// batch of one side: `n` loads, each of sources never evaluated before (a
// comment of its own at the end), timed together for a coarse clock (the
// webview's ticks in whole milliseconds). Answers ms per load.
function batchHere(side, n, enCode, ownCode, enJson, ownJson) {
  const layer = (base, files) => {
    let top = base;
    for (const family of ["app", "ui"])
      if (files[family]) {
        Object.setPrototypeOf(files[family], top);
        top = files[family];
      }
    return top;
  };
  globalThis.__i18nBenchNonce = (globalThis.__i18nBenchNonce ?? 0) + 1;
  const tag = `${globalThis.__i18nBenchNonce}-${Math.random()}`;
  let sink = 0;
  if (side === "load") {
    const sources = [];
    for (let i = 0; i < n; i++)
      sources.push([
        `${enCode}\nreturn HalviEnglish;\n//${tag}-${i}`,
        `${ownCode}\nreturn HalviLocale;\n//${tag}-${i}`,
      ]);
    const t0 = performance.now();
    for (const [a, b] of sources) {
      const english = new Function(a)().files;
      const dict = layer(layer(null, english), new Function(b)().files);
      sink += dict ? 1 : 0;
    }
    return { ms: (performance.now() - t0) / n, sink };
  }
  const texts = [];
  for (let i = 0; i < n; i++) texts.push([enJson, ownJson]);
  const t0 = performance.now();
  for (const [a, b] of texts) {
    const parse = (json) => Object.fromEntries(Object.entries(json).map(([k, v]) => [k, JSON.parse(v)]));
    const dict = layer(layer(null, parse(a)), parse(b));
    sink += dict ? 1 : 0;
  }
  return { ms: (performance.now() - t0) / n, sink };
}

// The best of 20 batches of 100,000 lookups of English keys in the layered locale.
function lookupHere(enCode, ownCode) {
  const m = new Function(`${enCode}\nreturn HalviEnglish;`)();
  const files = new Function(`${ownCode}\nreturn HalviLocale;`)().files;
  let dict = null;
  for (const family of ["app", "ui"])
    for (const part of [m.files[family], files[family]])
      if (part) {
        Object.setPrototypeOf(part, dict);
        dict = part;
      }
  const keys = Object.keys(m.files.app);
  const ns = (params) => {
    let best = Infinity;
    let sink = 0;
    for (let b = 0; b < 20; b++) {
      const t0 = performance.now();
      for (let i = 0; i < 100000; i++) sink += m.translate(dict, keys[i % keys.length], params)?.length ?? 0;
      best = Math.min(best, ((performance.now() - t0) * 1e6) / 100000);
    }
    if (sink === 0) throw new Error("no texts found");
    return best;
  };
  return { plain: ns(undefined), filled: ns({ count: 3, name: "x" }) };
}

const BATCH = 20;
async function measure(engine, run) {
  const runs = await alternate(
    ROUNDS,
    () => run("load"),
    () => run("parse"),
  );
  report(
    `${engine}, cold load of English + ${LOCALE} (module eval + layering) against JSON.parse`,
    runs.path,
    runs.floor,
    { digits: 2, floorName: "JSON.parse floor" },
  );
}

const sides = [en.code, own.code, en.json, own.json];
await measure("node", async (side) => batchHere(side, BATCH, ...sides).ms);
const nodeLookups = lookupHere(en.code, own.code);
console.log(`node, lookup ${nodeLookups.plain.toFixed(0)} ns, ${nodeLookups.filled.toFixed(0)} ns with parameters`);

if (WEBKIT) {
  const { launch, makeHome } = await import("../tools/e2e/harness.mjs");
  const home = makeHome();
  const { driver, stop } = await launch({ env: home.env });
  try {
    await driver.manage().setTimeouts({ script: 600000 });
    const call = async (fn, ...rest) => {
      const r = await driver.executeAsyncScript(
        `const done = arguments[arguments.length - 1];
         try { done({ ok: (${fn.toString()})(...Array.from(arguments).slice(0, -1)) }); } catch (e) { done({ err: String(e) }); }`,
        ...rest,
      );
      if (r.err) throw new Error(r.err);
      return r.ok;
    };
    await measure("webkit", async (side) => (await call(batchHere, side, BATCH, ...sides)).ms);
    const l = await call(lookupHere, en.code, own.code);
    console.log(`webkit, lookup ${l.plain.toFixed(0)} ns, ${l.filled.toFixed(0)} ns with parameters`);
  } finally {
    await stop();
    home.cleanup();
  }
}
