// First paint with the fonts preloaded against without them: the interface
// is built twice (as shipped, and with the font registry's preloads left
// out) and each build is loaded, alternating, by the bare WebKitGTK window
// (no sidecar work), which reports the page's first contentful paint (from
// navigation start).
//
//   ninja -C build-bench halvi_bare_window halvi_startup_marks
//   dbus-run-session -- xvfb-run -a -s "-screen 0 1600x1200x24" node bench/font_bench.mjs [runs]
//
// HALVI_BENCH_BUILD: the build with the two bench targets (default build-bench/).
import { spawn } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { pathToFileURL } from "node:url";
import { makeHome, waitFor } from "../tools/e2e/harness.mjs";
import { BARE, MARKS_LIB } from "./marks.mjs";

const RUNS = Number(process.argv[2] ?? 7);
const WEB = new URL("../web/", import.meta.url).pathname;
const { build } = await import(pathToFileURL(createRequire(join(WEB, "package.json")).resolve("vite")).href);

const PRELOADS = 'return protocol === "file:" ? [] : [inter, plex400];';
// Reports to the bare window, which hands the message to the marks library.
const REPORTER = `<script>
(function () {
  var report = function (what, ms) { window.__HALVI_IPC__.invoke("bench_" + what, { ms: ms }); };
  new PerformanceObserver(function (list) {
    list.getEntries().forEach(function (e) { if (e.name === "first-contentful-paint") report("paint", e.startTime); });
  }).observe({ type: "paint", buffered: true });
})();
</script>`;

async function variant(dir, withPreloads) {
  await build({
    root: WEB,
    logLevel: "error",
    build: { outDir: dir, emptyOutDir: true },
    plugins: [
      {
        name: "bench-no-font-preloads",
        transform(code, id) {
          if (withPreloads || !id.endsWith("/contexts/font.tsx")) return null;
          if (!code.includes(PRELOADS)) throw new Error("the font registry's preload line has changed");
          return code.replace(PRELOADS, "return [];");
        },
      },
    ],
  });
  const index = join(dir, "index.html");
  writeFileSync(index, readFileSync(index, "utf8").replace("<head>", `<head>${REPORTER}`));
}

async function load(dist) {
  const home = makeHome();
  const file = join(home.home, "page");
  const child = spawn(BARE, [dist], {
    env: { ...process.env, ...home.env, LD_PRELOAD: MARKS_LIB, HALVI_BENCH_PAGE: file },
    stdio: "ignore",
  });
  const exited = new Promise((r) => child.once("exit", r));
  const read = () => {
    if (!existsSync(file)) return {};
    const seen = {};
    for (const line of readFileSync(file, "utf8").trim().split("\n")) {
      const m = JSON.parse(line);
      seen[m.cmd.slice("bench_".length)] = m.args.ms;
    }
    return seen;
  };
  try {
    return await waitFor(
      () => {
        const s = read();
        return s.paint !== undefined ? s : null;
      },
      `the page of ${dist}`,
      60000,
    );
  } finally {
    if (child.exitCode === null && child.signalCode === null) child.kill("SIGTERM");
    await exited;
    home.cleanup();
  }
}

const root = mkdtempSync(join(tmpdir(), "halvi-font-bench-"));
try {
  const dists = { preloaded: join(root, "preloaded"), none: join(root, "none") };
  await variant(dists.preloaded, true);
  await variant(dists.none, false);
  const seen = { preloaded: [], none: [] };
  await load(dists.preloaded); // warm-up: the first start pays for the caches
  for (let i = 0; i < RUNS; i++) {
    const order = i % 2 ? ["none", "preloaded"] : ["preloaded", "none"];
    for (const name of order) seen[name].push(await load(dists[name]));
  }
  const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
  const m = (name, k) => median(seen[name].map((s) => s[k]));
  console.log(
    `first contentful paint: preloaded ${m("preloaded", "paint").toFixed(1)} ms, without preloads ${m("none", "paint").toFixed(1)} ms, difference ${(m("preloaded", "paint") - m("none", "paint")).toFixed(1)} ms`,
  );
  console.log(`(medians of ${RUNS} loads each, from navigation start, in the bare window)`);
} finally {
  rmSync(root, { recursive: true, force: true });
}
