// The first open of each rail dialog in the real window, from the click to
// the second frame after the dialog is in the DOM (the first frame that can
// show it has then been composited), on a cold cache (a fresh HOME: no
// WebKit or driver caches) and on a warm one (the same HOME started again).
// Each is set against the same DOM inserted into the same window without the
// framework (the dialog's portal as the framework left it, captured once
// beforehand), first insertion in its own start of the same cache state:
// the compositing of that DOM is the work no dialog can skip. Path and floor
// starts alternate (bench/floor_check.mjs), and a floor slower than its path
// is reported as broken. Also the first open against a repeat open in the
// same window (goal <= 1.5x), the path's own measure of a first-open freeze.
//
//   dbus-run-session -- xvfb-run -a -s "-screen 0 1600x1200x24" node bench/first_open_bench.mjs [rounds] [--slow-floor]
//
// HALVI_BUILD_DIR picks the build (default build/). Run it alone on its
// cores: taskset -c 12-15, holding /tmp/halvi-systest.lock.
import { makeHome } from "../tools/e2e/harness.mjs";
import { oneStart } from "../tools/e2e/app-life.mjs";
import { alternate, compare, median, report } from "./floor_check.mjs";

// --slow-floor: the self-check, a floor made 2 s slower on purpose, whose
// every comparison must then be refused as broken.
const SLOW_FLOOR = process.argv.includes("--slow-floor");
const ROUNDS = Number(process.argv.slice(2).find((a) => !a.startsWith("--")) ?? 3);
const REPEATS = 3;
const DIALOGS = [
  ["palette", "sidebar-palette"],
  ["settings", "sidebar-settings"],
  ["server list", "sidebar-server"],
  ["directory picker", "sidebar-open-project"],
];

// Shared by the page scripts: frames(n) resolves in the n-th animation
// frame from now; painted(t0) answers ms from t0 to the second frame.
const FRAMES = `
  const frames = (n) => new Promise((resolve) => {
    const step = () => (--n > 0 ? requestAnimationFrame(step) : resolve());
    requestAnimationFrame(step);
  });
  const painted = async (t0) => { await frames(2); return performance.now() - t0; };
  const FRAME = '[data-component="dialog"]';
  const appeared = () => new Promise((resolve) => {
    if (document.querySelector(FRAME)) return resolve();
    const seen = new MutationObserver(() => {
      if (!document.querySelector(FRAME)) return;
      seen.disconnect();
      resolve();
    });
    seen.observe(document.body, { childList: true, subtree: true });
  });
  const gone = () => new Promise((resolve) => {
    const check = () => (document.querySelector(FRAME) ? setTimeout(check, 20) : resolve());
    check();
  });`;

// Opens the dialog from its rail button; answers the times and, with
// `capture`, the dialog's portal as HTML.
const OPEN = `const [slot, capture, done] = arguments;
  ${FRAMES}
  (async () => {
    await frames(2);
    const t0 = performance.now();
    document.querySelector('[data-slot="' + slot + '"]').click();
    await appeared();
    const inDom = performance.now() - t0;
    const ms = await painted(t0);
    let html;
    if (capture) {
      let root = document.querySelector(FRAME);
      while (root.parentElement !== document.body) root = root.parentElement;
      html = root.outerHTML;
    }
    document.activeElement.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
    await gone();
    return { ms, inDom, html };
  })().then(done, (e) => done({ error: String(e) }));`;

// The floor: the captured portal put into the body at once, then taken out.
const INSERT = `const [html, slow, done] = arguments;
  ${FRAMES}
  (async () => {
    await frames(2);
    const t0 = performance.now();
    while (performance.now() - t0 < slow);
    const holder = document.createElement("template");
    holder.innerHTML = html;
    const root = holder.content.firstElementChild;
    document.body.append(root);
    const ms = await painted(t0);
    root.remove();
    await frames(2);
    return { ms };
  })().then(done, (e) => done({ error: String(e) }));`;

const ready = (driver) =>
  driver.wait(
    () => driver.executeScript("const t = window.__halviTest; return !!(t?.command && t.server?.ready())"),
    40000,
  );

function checked(answer, what) {
  if (!answer || answer.error !== undefined) throw new Error(`${what}: ${answer?.error ?? "no answer"}`);
  return answer;
}

// The page's first contentful paint, from navigation start: what the start
// to home costs the window, for a rendering change that must not slow it.
const firstPaint = (driver) =>
  driver.executeScript(`return performance.getEntriesByName("first-contentful-paint")[0]?.startTime ?? null`);
const starts = [];

// One start of `home`: the first open and the median of REPEATS repeat opens.
async function openIn(home, slot) {
  return oneStart(home, {}, async ({ driver }) => {
    await ready(driver);
    starts.push(await firstPaint(driver));
    const first = checked(await driver.executeAsyncScript(OPEN, slot, false), slot);
    const repeats = [];
    for (let i = 0; i < REPEATS; i++)
      repeats.push(checked(await driver.executeAsyncScript(OPEN, slot, false), slot).ms);
    return { first: first.ms, inDom: first.inDom, repeat: median(repeats) };
  });
}

// One start of `home`: the first insertion of the dialog's DOM.
async function insertIn(home, html) {
  return oneStart(home, {}, async ({ driver }) => {
    await ready(driver);
    return checked(await driver.executeAsyncScript(INSERT, html, SLOW_FLOOR ? 2000 : 0), "insert").ms;
  });
}

// Each dialog's portal as the framework leaves it, from a start of its own.
async function capture() {
  const home = makeHome();
  try {
    return await oneStart(home, {}, async ({ driver }) => {
      await ready(driver);
      const out = {};
      for (const [name, slot] of DIALOGS) {
        await driver.executeAsyncScript(OPEN, slot, false);
        out[name] = checked(await driver.executeAsyncScript(OPEN, slot, true), name).html;
      }
      return out;
    });
  } finally {
    home.cleanup();
  }
}

// A cold start then a warm one of a fresh HOME, each measured by `measure`.
async function coldThenWarm(measure) {
  const home = makeHome();
  try {
    const cold = await measure(home);
    const warm = await measure(home);
    return { cold, warm };
  } finally {
    home.cleanup();
  }
}

const html = await capture();
let failed = false;
for (const [name, slot] of DIALOGS) {
  const runs = await alternate(
    ROUNDS,
    () => coldThenWarm((home) => openIn(home, slot)),
    () => coldThenWarm((home) => insertIn(home, html[name])),
  );
  for (const cache of ["cold", "warm"]) {
    const path = runs.path.map((r) => r[cache]);
    const floor = runs.floor.map((r) => r[cache]);
    const label = `${name}, ${cache} cache`;
    const vsFloor = report(
      `${label}: first open against its DOM inserted`,
      path.map((p) => p.first),
      floor,
      {
        floorName: "DOM inserted",
      },
    );
    const vsRepeat = compare(
      `${label}: first open against a repeat open`,
      path.map((p) => p.first),
      path.map((p) => p.repeat),
      {
        floorName: "repeat open",
        goal: 1.5,
        budget: true,
      },
    );
    console.log(vsRepeat.line);
    console.log(
      `  per run: first ${path.map((p) => p.first.toFixed(0)).join(", ")} ms; in the DOM after ${path
        .map((p) => p.inDom.toFixed(0))
        .join(", ")} ms; repeat ${path.map((p) => p.repeat.toFixed(0)).join(", ")} ms; inserted ${floor
        .map((f) => f.toFixed(0))
        .join(", ")} ms`,
    );
    failed ||= SLOW_FLOOR ? !vsFloor.broken : vsFloor.broken;
  }
}
const painted = starts.filter((t) => typeof t === "number");
console.log(
  `the page's first contentful paint at start: median ${median(painted).toFixed(0)} ms (${Math.min(...painted).toFixed(0)}-${Math.max(...painted).toFixed(0)}, ${painted.length} starts)`,
);
console.log(`(${ROUNDS} rounds; each a cold and a warm start per side; ${REPEATS} repeat opens per start)`);
if (SLOW_FLOOR)
  console.log(failed ? "self-check FAILED: a slowed floor gave a ratio" : "self-check: every slowed floor was refused");
process.exitCode = failed ? 2 : 0;
