// First paint with the fonts preloaded against without them: the interface
// is built twice (as shipped, and with the font registry's preloads left
// out) and each build is loaded, alternating, by the bare WebKitGTK window
// answering the page's calls as the host did on its first start, with a
// stand-in beside it (bench/marks.mjs), so the page reaches the home screen
// it shows in the host; the page reports its first contentful paint (from
// navigation start). The alternation and the comparison are
// bench/floor_check.mjs's, the build without preloads as the floor.
//
//   ninja -C build-bench halvi_bare_window halvi_startup_marks
//   dbus-run-session -- xvfb-run -a -s "-screen 0 1600x1200x24" node bench/font_bench.mjs [runs]
//
// HALVI_BENCH_BUILD: the build with the two bench targets (default build-bench/).
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { pathToFileURL } from "node:url";
import { makeHome, waitFor } from "../tools/e2e/harness.mjs";
import { alternate, median, report } from "./floor_check.mjs";
import { bareToHome, recordFirstStart } from "./marks.mjs";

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

// The page's first contentful paint, in ms from navigation start.
async function load(dist, recorded) {
  const home = makeHome();
  try {
    const run = await bareToHome(home, dist, recorded);
    try {
      const paint = () =>
        readFileSync(run.window.page, "utf8")
          .trim()
          .split("\n")
          .map((line) => JSON.parse(line))
          .find((m) => m.cmd === "bench_paint")?.args.ms;
      return await waitFor(paint, `the paint of ${dist}`, 10000);
    } finally {
      await run.stop();
    }
  } finally {
    home.cleanup();
  }
}

const root = mkdtempSync(join(tmpdir(), "halvi-font-bench-"));
try {
  const dists = { preloaded: join(root, "preloaded"), none: join(root, "none") };
  await variant(dists.preloaded, true);
  await variant(dists.none, false);
  const recordHome = makeHome();
  const recorded = await recordFirstStart({ ...process.env, ...recordHome.env });
  recordHome.cleanup();
  await load(dists.preloaded, recorded); // warm-up: the first start pays for the caches
  const runs = await alternate(
    RUNS,
    () => load(dists.preloaded, recorded),
    () => load(dists.none, recorded),
  );
  report("first contentful paint, preloaded fonts against none", runs.path, runs.floor, {
    floorName: "without preloads",
  });
  console.log(`difference of the medians ${(median(runs.path) - median(runs.floor)).toFixed(1)} ms`);
  console.log(`(${RUNS} loads each, from navigation start, in the bare window)`);
} finally {
  rmSync(root, { recursive: true, force: true });
}
