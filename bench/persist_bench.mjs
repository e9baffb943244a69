// The page's persistence path over one page lifetime against a host-side
// floor doing the same unavoidable work, in the real window of one run.
// Each save stores one 10 MiB value holding three fresh 1 MiB images.
// Page path: the calls the persistence layer makes (store_asset x3; the
// store's one backup_store of the page lifetime, before its first save;
// stage_store, plugin:store|set, |save, commit_store). Floor: the same asset
// writes, then stage -> set -> save -> commit of the same final bytes.
//
//   dbus-run-session -- xvfb-run -a -s "-screen 0 1600x1200x24" node bench/persist_bench.mjs [saves]
//
// HALVI_BUILD_DIR picks the build (default build/). Prints the lifetime
// totals, the median save of each side and the ratio.
import { launch, makeHome } from "../tools/e2e/harness.mjs";

const SAVES = Number(process.argv[2] ?? 5);

// Runs in the page: builds the value, then runs the two sides save by save.
const PAGE_SCRIPT = `
const done = arguments[arguments.length - 1];
const saves = arguments[0];
(async () => {
  const ipc = window.__HALVI_IPC__;
  const MiB = 1 << 20;
  const b64 = (n, seed) => {
    const bytes = new Uint8Array(n);
    for (let i = 0; i < n; i++) bytes[i] = (i * 31 + seed) & 255;
    let s = "";
    for (let i = 0; i < n; i += 0x8000) s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(s);
  };
  const images = [1, 2, 3].map((seed) => b64((MiB * 3) / 4, seed)); // 1 MiB of base64 each
  const text = "t".repeat(10 * MiB - 3 * MiB - 4096);
  // Fresh image bytes for every save of either side, so store_asset really writes.
  const fresh = (side, r) =>
    images.map((b, i) => b.slice(0, -12) + side + String(r).padStart(4, "0") + String(i).padStart(7, "0"));
  const storeAssets = (round) => Promise.all(round.map((b) => ipc.invoke("store_asset", { mime: "image/png", data: b })));
  const save = async (name, rid, value) => {
    await ipc.invoke("stage_store", { name });
    await ipc.invoke("plugin:store|set", { rid, key: "bench", value });
    await ipc.invoke("plugin:store|save", { rid });
    await ipc.invoke("commit_store", { name });
  };
  const open = (name) => ipc.invoke("plugin:store|load", { path: name, options: { autoSave: false, defaults: {} } });
  const pathName = "bench-persist.dat";
  const floorName = "bench-floor.dat";
  const pathRid = await open(pathName);
  const floorRid = await open(floorName);
  const path = [];
  const floor = [];
  let stored = "";
  for (let r = 0; r < saves; r++) {
    const round = fresh("p", r);
    const value = JSON.stringify({ text, parts: round.map((b) => ({ image: "data:image/png;base64," + b })) });
    let t0 = performance.now();
    const refs = await storeAssets(round);
    stored = value;
    round.forEach((b, i) => (stored = stored.replace("data:image/png;base64," + b, refs[i])));
    if (r === 0) await ipc.invoke("backup_store", { name: pathName });
    await save(pathName, pathRid, stored);
    path.push(performance.now() - t0);

    const floorRound = fresh("f", r);
    t0 = performance.now();
    await storeAssets(floorRound);
    await save(floorName, floorRid, stored);
    floor.push(performance.now() - t0);
  }
  return { path, floor, valueBytes: text.length + 3 * MiB, storedBytes: stored.length };
})().then((r) => done({ ok: r }), (e) => done({ err: String(e) }));
`;

const home = makeHome();
const { driver, stop } = await launch({ env: home.env });
try {
  await driver.manage().setTimeouts({ script: 600000 });
  const r = await driver.executeAsyncScript(PAGE_SCRIPT, SAVES);
  if (r.err) throw new Error(r.err);
  const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
  const sum = (xs) => xs.reduce((a, b) => a + b, 0);
  const p = sum(r.ok.path);
  const f = sum(r.ok.floor);
  console.log(
    `value ~${(r.ok.valueBytes / 1048576).toFixed(1)} MiB with three 1 MiB images; stored ${(r.ok.storedBytes / 1048576).toFixed(1)} MiB`,
  );
  console.log(
    `page lifetime, ${SAVES} saves   ${p.toFixed(1)} ms  (median save ${median(r.ok.path).toFixed(1)} ms, one backup)`,
  );
  console.log(
    `host-side floor         ${f.toFixed(1)} ms  (median save ${median(r.ok.floor).toFixed(1)} ms: asset writes, stage -> set -> save -> commit)`,
  );
  console.log(`ratio                   ${(p / f).toFixed(2)}x`);
} finally {
  await stop();
  home.cleanup();
}
