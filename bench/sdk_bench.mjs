// The sidecar client against a bare fetch, and the host's native fetch
// against the webview's, in the real window of one run, against the
// stand-in sidecar: 1,000 small requests (`path.get`) and one 1 MiB answer
// (`file.read`). Goals: client / bare fetch <= 1.1x; platform.fetch /
// webview fetch <= 1.5x for the 1 MiB answer.
//
//   dbus-run-session -- xvfb-run -a -s "-screen 0 1600x1200x24" node bench/sdk_bench.mjs [rounds]
//
// HALVI_BUILD_DIR picks the build (default build/). Prints medians and ratios.
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { launch, makeHome } from "../tools/e2e/harness.mjs";
import { benchStandin, pageBundle } from "./page_kit.mjs";

const ROUNDS = Number(process.argv[2] ?? 5);
const bundle = pageBundle(new URL("./sdk_page.ts", import.meta.url).pathname, "HalviSdkBench");

const dir = mkdtempSync(join(tmpdir(), "halvi-sdk-bench-"));
writeFileSync(join(dir, "big.txt"), "x".repeat(1 << 20));
const standin = await benchStandin(dir);

// One measurement in the page, timed there: the whole stage's milliseconds.
const STAGE_SCRIPT = `
const done = arguments[arguments.length - 1];
const [stage, url, directory] = arguments;
(async () => {
  const { createSdkForServer, nativeFetch } = window.HalviSdkBench;
  const client = createSdkForServer({ server: { url, username: "halvi", password: "bench" }, throwOnError: true });
  const auth = "Basic " + btoa("halvi:bench");
  const small = url + "/path?directory=" + encodeURIComponent(directory);
  const big = url + "/file/content?path=big.txt&directory=" + encodeURIComponent(directory);
  const bare = async (target, fetchFn = fetch) => (await fetchFn(target, { headers: { Authorization: auth } })).json();
  const stages = {
    clientSmall: async () => { for (let i = 0; i < 1000; i++) await client.path.get({ directory }); },
    bareSmall: async () => { for (let i = 0; i < 1000; i++) await bare(small); },
    clientBig: () => client.file.read({ directory, path: "big.txt" }),
    bareBig: () => bare(big),
    platformBig: () => bare(big, nativeFetch),
  };
  const t0 = performance.now();
  await stages[stage]();
  return performance.now() - t0;
})().then((ms) => done({ ms }), (e) => done({ err: String((e && e.stack) || e) }));
`;
const STAGES = ["clientSmall", "bareSmall", "clientBig", "bareBig", "platformBig"];

const home = makeHome();
const { driver, stop } = await launch({ env: home.env });
try {
  // A stage that fails or hangs is reported and left out of later rounds,
  // so the run still ends and prints what it measured.
  await driver.manage().setTimeouts({ script: 60000 });
  await driver.executeScript(bundle);
  const url = standin.url;
  const times = Object.fromEntries(STAGES.map((s) => [s, []]));
  const failed = {};
  // One warm-up round, then the measured ones; progress on standard error.
  for (let round = 0; round <= ROUNDS; round++)
    for (const stage of STAGES.filter((s) => !failed[s])) {
      let r;
      try {
        r = await driver.executeAsyncScript(STAGE_SCRIPT, stage, url, dir);
      } catch (e) {
        r = { err: e.message };
      }
      if (r.err) {
        failed[stage] = `round ${round}: ${r.err.split("\n")[0]}`;
        process.stderr.write(`round ${round} ${stage} failed: ${r.err}\n`);
        continue;
      }
      process.stderr.write(`round ${round} ${stage} ${r.ms.toFixed(1)} ms\n`);
      if (round > 0) times[stage].push(r.ms);
    }
  const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
  const m = Object.fromEntries(Object.entries(times).map(([k, v]) => [k, median(v)]));
  const row = (label, a, b, names, goal) =>
    console.log(
      failed[a] || failed[b]
        ? `${label}  did not complete: ${failed[a] ?? failed[b]}`
        : `${label}  ${names[0]} ${m[a].toFixed(1)} ms  ${names[1]} ${m[b].toFixed(1)} ms  ratio ${(m[a] / m[b]).toFixed(2)}x (goal <= ${goal}x)`,
    );
  row("1,000 small requests", "clientSmall", "bareSmall", ["client", "bare fetch"], 1.1);
  row("1 MiB answer        ", "clientBig", "bareBig", ["client", "bare fetch"], 1.1);
  row("1 MiB answer        ", "platformBig", "bareBig", ["platform.fetch", "webview fetch"], 1.5);
  console.log(`(medians of ${ROUNDS} rounds)`);
} finally {
  await stop();
  standin.stop();
  home.cleanup();
  rmSync(dir, { recursive: true, force: true });
}
