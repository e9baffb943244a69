// One keydown through the command dispatcher with 500 registered options,
// against a bare document listener, in the real window of one run. Two
// events: a key no option binds (what typing outside a text field sends) and
// the binding of the last registered option. The application's own
// dispatcher is suspended meanwhile, so both sides pay the same for it.
// Goal: dispatcher / bare listener <= 2x, and well under a frame (16.7 ms).
//
//   dbus-run-session -- xvfb-run -a -s "-screen 0 1600x1200x24" node bench/keybind_bench.mjs [rounds]
//
// HALVI_BUILD_DIR picks the build (default build/).
import { createRequire } from "node:module";
import { join } from "node:path";
import { pathToFileURL } from "node:url";
import { launch, makeHome, waitFor } from "../tools/e2e/harness.mjs";

const ROUNDS = Number(process.argv[2] ?? 9);
const OPTIONS = 500;
const EVENTS = 20000;
const WEB = new URL("../web/", import.meta.url).pathname;
const need = createRequire(join(WEB, "package.json"));
const { build } = await import(pathToFileURL(need.resolve("vite")).href);
const solid = (await import(pathToFileURL(need.resolve("vite-plugin-solid")).href)).default;
const app = need("../config/app.json");

const out = await build({
  root: WEB,
  configFile: false,
  logLevel: "warn",
  plugins: [solid()],
  // The page module lives outside web/: its own imports resolve from there.
  resolve: { dedupe: ["solid-js"] },
  define: { __APP_VERSION__: JSON.stringify(app.version), __APP_NAME__: JSON.stringify(app.productName) },
  build: {
    write: false,
    target: "es2022",
    lib: {
      entry: new URL("./keybind_page.tsx", import.meta.url).pathname,
      formats: ["iife"],
      name: "HalviKeybindBench",
    },
  },
});
const bundle = (Array.isArray(out) ? out[0] : out).output[0].code + "\nwindow.HalviKeybindBench = HalviKeybindBench;";

// Per round in the page: each side times EVENTS dispatches of each event.
const ROUND_SCRIPT = `
const done = arguments[arguments.length - 1];
const [options, events, round] = arguments;
(async () => {
  const bench = window.HalviKeybindBench;
  const last = bench.keybinds(options).at(-1).split("+");
  const key = last.at(-1);
  const init = (k, mods) => ({ key: k, code: /^[a-z]$/.test(k) ? "Key" + k.toUpperCase() : "", bubbles: true, cancelable: true,
    ctrlKey: mods.includes("ctrl"), altKey: mods.includes("alt"), shiftKey: mods.includes("shift"), metaKey: mods.includes("meta") });
  const miss = init("x", []);
  const hit = init(key, last.slice(0, -1));
  const time = (event) => {
    const t0 = performance.now();
    for (let i = 0; i < events; i++) document.dispatchEvent(new KeyboardEvent("keydown", event));
    return ((performance.now() - t0) * 1000) / events;
  };
  let bareHits = 0;
  const bare = (e) => { if (e.key === hit.key && e.ctrlKey === hit.ctrlKey && e.altKey === hit.altKey) { e.preventDefault(); bareHits++; } };
  const sides = {
    bare: async () => {
      document.addEventListener("keydown", bare);
      const r = { bareMiss: time(miss), bareHit: time(hit) };
      document.removeEventListener("keydown", bare);
      return r;
    },
    dispatcher: async () => {
      const dispose = await bench.mountDispatcher(options);
      const before = bench.hitCount();
      const r = { dispatchMiss: time(miss), dispatchHit: time(hit) };
      ran = bench.hitCount() - before;
      dispose();
      return r;
    },
  };
  let ran = 0;
  // Alternate which side goes first, so neither always meets the warmer engine.
  const order = round % 2 ? ["dispatcher", "bare"] : ["bare", "dispatcher"];
  const { bareMiss, bareHit, dispatchMiss, dispatchHit } = { ...(await sides[order[0]]()), ...(await sides[order[1]]()) };
  if (ran !== events || bareHits !== events) throw new Error("hits: dispatcher " + ran + ", bare " + bareHits);
  return { bareMiss, bareHit, dispatchMiss, dispatchHit };
})().then((ok) => done({ ok }), (e) => done({ err: String((e && e.stack) || e) }));
`;

const home = makeHome();
const { driver, stop } = await launch({ env: home.env });
try {
  await driver.manage().setTimeouts({ script: 120000 });
  await waitFor(() => driver.executeScript("return !!window.__halviTest?.command"), "the command context", 60000);
  await driver.executeScript("window.__halviTest.command.keybinds(false)");
  await driver.executeScript(bundle);
  const rounds = [];
  for (let round = 0; round <= ROUNDS; round++) {
    const r = await driver.executeAsyncScript(ROUND_SCRIPT, OPTIONS, EVENTS, round);
    if (r.err) throw new Error(r.err);
    process.stderr.write(`round ${round} ${JSON.stringify(r.ok)}\n`);
    if (round > 0) rounds.push(r.ok); // the first warms up
  }
  const median = (k) => rounds.map((r) => r[k]).sort((a, b) => a - b)[Math.floor(rounds.length / 2)];
  for (const [label, d, b] of [
    ["unbound key", "dispatchMiss", "bareMiss"],
    ["bound key  ", "dispatchHit", "bareHit"],
  ])
    console.log(
      `keydown, ${label}: dispatcher (${OPTIONS} options) ${median(d).toFixed(2)} µs, bare listener ${median(b).toFixed(2)} µs, ratio ${(median(d) / median(b)).toFixed(2)}x (goal <= 2x; a frame is 16,667 µs)`,
    );
  console.log(`(medians of ${ROUNDS} rounds of ${EVENTS} events each)`);
} finally {
  await stop();
  home.cleanup();
}
