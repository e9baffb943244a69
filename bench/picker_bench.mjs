// The folder picker's search typing a 6-segment path one key at a time
// against the stand-in sidecar over a real tree of 10,000 folders. Each key
// waits for its search to answer, so no search is overtaken and every
// listing the walk wants is made. Reports `file.list` calls per key and in
// all against the floor: the listings the final text's answer needs, each
// made once (what one search of the whole text lists on a fresh dialog: every
// segment's folder and, in the look-alike tree, each fuzzy candidate the
// walk must follow too); goal <= 1.5x. Also the time from the last key to the
// final result list. Rounds alternate typing and the one-search floor, and a
// floor listing more than its path is reported as broken
// (bench/floor_check.mjs).
//
//   node bench/picker_bench.mjs [rounds]
//
// HALVI_BUILD_DIR picks the build (default build/).
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { alternate, median, report } from "./floor_check.mjs";
import { benchStandin } from "./page_kit.mjs";

const require = createRequire(new URL("../web/package.json", import.meta.url));
const esbuild = require("esbuild");
const ROUNDS = Number(process.argv[2] ?? 5);
const SEGMENTS = ["alpha", "bravo", "charlie", "delta", "echo", "foxtrot"];
const FOLDERS = 10_000;

// Along the path, each folder holds its share of the 10,000 as siblings of
// the next segment. With `alikes`, four of them per level match the segment
// fuzzily too (as "src-old" does "src"), so the walk also follows them.
function makeTree(base, withAlikes) {
  const per = Math.floor(FOLDERS / SEGMENTS.length);
  let dir = base;
  let made = 0;
  for (const [level, name] of SEGMENTS.entries()) {
    const count = level === SEGMENTS.length - 1 ? FOLDERS - made : per;
    const alikes = withAlikes ? [`${name}-old`, `${name}2`, `x-${name}`, `${name[0]}_${name.slice(1)}`] : [];
    for (let i = 0; i < count; i++) {
      const sibling = i === 0 ? name : i <= alikes.length ? alikes[i - 1] : `folder-${level}-${i}`;
      mkdirSync(join(dir, sibling));
    }
    made += count;
    dir = join(dir, name);
  }
  return made;
}

const { outputFiles } = esbuild.buildSync({
  stdin: {
    contents: `export { createDirectorySearch } from "./dialogs/directory-search";
               export { createSdkForServer } from "./sdk/client";`,
    resolveDir: new URL("../web", import.meta.url).pathname,
    loader: "ts",
  },
  bundle: true,
  format: "esm",
  platform: "node",
  write: false,
  target: "es2022",
});
const moduleUrl = "data:text/javascript;base64," + Buffer.from(outputFiles[0].text).toString("base64");
const { createDirectorySearch, createSdkForServer } = await import(moduleUrl);

const root = mkdtempSync(join(tmpdir(), "halvi-picker-bench-"));
const trees = { plain: join(root, "plain"), "look-alikes": join(root, "alikes") };
let folders = 0;
for (const [shape, dir] of Object.entries(trees)) {
  mkdirSync(dir);
  folders = makeTree(dir, shape !== "plain");
}
const standin = await benchStandin(root);

const typed = "~/" + SEGMENTS.join("/");

// Typing one key at a time, or (`whole`) the whole text in one search.
async function round(base, whole = false) {
  let lists = 0;
  const counting = (request) => {
    if (new URL(request.url).pathname === "/file") lists++;
    return fetch(request);
  };
  const server = { url: standin.url, username: "halvi", password: "bench" };
  const client = createSdkForServer({ server, fetch: counting, loopback: true, throwOnError: true });
  const finder = createDirectorySearch({ client, paths: () => ({ home: base, directory: base }) });
  const perKey = [];
  let last = 0;
  let answer = [];
  for (let i = whole ? typed.length : 1; i <= typed.length; i++) {
    const before = lists;
    const t0 = performance.now();
    answer = await finder.search(typed.slice(0, i));
    last = performance.now() - t0;
    perKey.push(lists - before);
  }
  return { lists, perKey, last, answer };
}

try {
  console.log(
    `typed ${JSON.stringify(typed)} (${typed.length} keys, ${SEGMENTS.length} segments), trees of ${folders} folders`,
  );
  for (const [shape, base] of Object.entries(trees)) {
    await round(base); // warm-up: the stand-in's first reads of the tree
    const runs = await alternate(
      ROUNDS,
      () => round(base),
      () => round(base, true),
    );
    const { lists, perKey, answer } = runs.path[0];
    const keys = perKey.map((n, i) => (n ? `${typed.slice(0, i + 1)}:${n}` : "")).filter(Boolean);
    console.log(`\n${shape} tree`);
    console.log(`  file.list per key (keys with calls): ${keys.join("  ")}`);
    console.log(`  mean per key ${(lists / typed.length).toFixed(2)}`);
    const same = JSON.stringify(runs.floor[0].answer) === JSON.stringify(answer);
    if (!same)
      console.log("  the one search answers otherwise than the typing: the floor does not reach the same list");
    report(
      "  file.list calls, typing against one search of the whole text",
      runs.path.map((r) => r.lists),
      runs.floor.map((r) => r.lists),
      { unit: "calls", digits: 0, goal: 1.5 },
    );
    console.log(
      `  last key to final list: median ${median(runs.path.map((r) => r.last)).toFixed(1)} ms over ${ROUNDS} rounds ` +
        `(${answer.length} results, first ${answer[0]})`,
    );
  }
} finally {
  standin.stop();
  rmSync(root, { recursive: true, force: true });
}
