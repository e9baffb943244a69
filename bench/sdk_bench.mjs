// The sidecar client against a bare fetch, and the host's native fetch
// against the webview's, in the real window of one run, against the
// stand-in sidecar: 1,000 small requests (`path.get`) and one 1 MiB answer
// (`file.read`). Goals: client / bare fetch <= 1.1x; platform.fetch /
// webview fetch <= 1.5x for the 1 MiB answer.
//
//   dbus-run-session -- xvfb-run -a -s "-screen 0 1600x1200x24" node bench/sdk_bench.mjs [rounds]
//
// HALVI_BUILD_DIR picks the build (default build/). Prints medians and ratios.
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { BUILD, freePort, launch, makeHome } from "../tools/e2e/harness.mjs";

const require = createRequire(new URL("../web/package.json", import.meta.url));
const esbuild = require("esbuild");
const ROUNDS = Number(process.argv[2] ?? 5);
const STANDIN = join(BUILD, "sidecars", "halvi-cli-x86_64-unknown-linux-gnu");

const bundle =
  esbuild.buildSync({
    entryPoints: [new URL("./sdk_page.ts", import.meta.url).pathname],
    bundle: true,
    format: "iife",
    globalName: "HalviSdkBench",
    write: false,
    target: "es2022",
  }).outputFiles[0].text + "\nwindow.HalviSdkBench = HalviSdkBench;";

// A stand-in of our own, so the credentials are known to the page.
const dir = mkdtempSync(join(tmpdir(), "halvi-sdk-bench-"));
writeFileSync(join(dir, "big.txt"), "x".repeat(1 << 20));
const port = await freePort();
const standin = spawn(STANDIN, ["serve", "--hostname", "127.0.0.1", "--port", String(port)], {
  env: {
    PATH: process.env.PATH,
    HOME: dir,
    OSTRAPOD_SERVER_USERNAME: "halvi",
    OSTRAPOD_SERVER_PASSWORD: "bench",
    STANDIN_MIGRATION: "never",
  },
  stdio: ["ignore", "pipe", "inherit"],
});
await new Promise((resolve) => standin.stdout.on("data", (d) => String(d).includes("listening on") && resolve()));

const PAGE_SCRIPT = `
const done = arguments[arguments.length - 1];
const [url, directory, rounds] = arguments;
(async () => {
  const { createSdkForServer, nativeFetch } = window.HalviSdkBench;
  const server = { url, username: "halvi", password: "bench" };
  const client = createSdkForServer({ server, throwOnError: true });
  const auth = "Basic " + btoa("halvi:bench");
  const small = url + "/path?directory=" + encodeURIComponent(directory);
  const big = url + "/file/content?path=big.txt&directory=" + encodeURIComponent(directory);
  const bare = async (target, fetchFn = fetch) => (await fetchFn(target, { headers: { Authorization: auth } })).json();
  const time = async (fn) => { const t0 = performance.now(); await fn(); return performance.now() - t0; };
  const out = { clientSmall: [], bareSmall: [], clientBig: [], bareBig: [], platformBig: [] };
  for (let r = 0; r < rounds; r++) {
    out.clientSmall.push(await time(async () => { for (let i = 0; i < 1000; i++) await client.path.get({ directory }); }));
    out.bareSmall.push(await time(async () => { for (let i = 0; i < 1000; i++) await bare(small); }));
    out.clientBig.push(await time(() => client.file.read({ directory, path: "big.txt" })));
    out.bareBig.push(await time(() => bare(big)));
    out.platformBig.push(await time(() => bare(big, nativeFetch)));
  }
  return out;
})().then((ok) => done({ ok }), (e) => done({ err: String(e && e.stack || e) }));
`;

const home = makeHome();
const { driver, stop } = await launch({ env: home.env });
try {
  await driver.manage().setTimeouts({ script: 600000 });
  await driver.executeScript(bundle);
  // One warm-up round, then the measured ones.
  const warm = await driver.executeAsyncScript(PAGE_SCRIPT, `http://127.0.0.1:${port}`, dir, 1);
  if (warm.err) throw new Error(warm.err);
  const r = await driver.executeAsyncScript(PAGE_SCRIPT, `http://127.0.0.1:${port}`, dir, ROUNDS);
  if (r.err) throw new Error(r.err);
  const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
  const m = Object.fromEntries(Object.entries(r.ok).map(([k, v]) => [k, median(v)]));
  console.log(
    `1,000 small requests  client ${m.clientSmall.toFixed(1)} ms  bare fetch ${m.bareSmall.toFixed(1)} ms  ratio ${(m.clientSmall / m.bareSmall).toFixed(2)}x (goal <= 1.1x)`,
  );
  console.log(
    `1 MiB answer          client ${m.clientBig.toFixed(1)} ms  bare fetch ${m.bareBig.toFixed(1)} ms  ratio ${(m.clientBig / m.bareBig).toFixed(2)}x (goal <= 1.1x)`,
  );
  console.log(
    `1 MiB answer          platform.fetch ${m.platformBig.toFixed(1)} ms  webview fetch ${m.bareBig.toFixed(1)} ms  ratio ${(m.platformBig / m.bareBig).toFixed(2)}x (goal <= 1.5x)`,
  );
  console.log(`(medians of ${ROUNDS} rounds)`);
} finally {
  await stop();
  standin.kill("SIGTERM");
  home.cleanup();
  rmSync(dir, { recursive: true, force: true });
}
