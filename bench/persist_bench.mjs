// The page's persistence path for one 10 MiB store value holding three
// 1 MiB images against the host-side floor, in the real window of one run.
// Page path: the calls the persistence layer makes (store_asset x3,
// backup_store, stage_store, plugin:store|set, |save, commit_store). Floor:
// stage -> set -> save -> commit of the same final bytes, no offload.
//
//   dbus-run-session -- xvfb-run -a -s "-screen 0 1600x1200x24" node bench/persist_bench.mjs [rounds]
//
// HALVI_BUILD_DIR picks the build (default build/). Prints medians and the ratio.
import { launch, makeHome } from "../tools/e2e/harness.mjs";

const ROUNDS = Number(process.argv[2] ?? 5);

// Runs in the page: builds the value, then alternates the two paths.
const PAGE_SCRIPT = `
const done = arguments[arguments.length - 1];
const rounds = arguments[0];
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
  const name = "bench-persist.dat";
  const rid = await ipc.invoke("plugin:store|load", { path: name, options: { autoSave: false, defaults: {} } });
  const page = { path: [], floor: [] };
  let finalValue = null;
  for (let r = 0; r < rounds; r++) {
    // Fresh image bytes each round so store_asset really writes.
    const round = images.map((b, i) => b.slice(0, -8) + String(r).padStart(4, "0") + String(i).padStart(4, "0"));
    const value = JSON.stringify({ text, parts: round.map((b) => ({ image: "data:image/png;base64," + b })) });
    let t0 = performance.now();
    const refs = await Promise.all(round.map((b) => ipc.invoke("store_asset", { mime: "image/png", data: b })));
    let stored = value;
    round.forEach((b, i) => (stored = stored.replace("data:image/png;base64," + b, refs[i])));
    await ipc.invoke("backup_store", { name });
    await ipc.invoke("stage_store", { name });
    await ipc.invoke("plugin:store|set", { rid, key: "bench", value: stored });
    await ipc.invoke("plugin:store|save", { rid });
    await ipc.invoke("commit_store", { name });
    page.path.push(performance.now() - t0);
    finalValue = stored;
    t0 = performance.now();
    await ipc.invoke("stage_store", { name });
    await ipc.invoke("plugin:store|set", { rid, key: "bench", value: finalValue });
    await ipc.invoke("plugin:store|save", { rid });
    await ipc.invoke("commit_store", { name });
    page.floor.push(performance.now() - t0);
  }
  return { ...page, valueBytes: text.length + 3 * MiB, storedBytes: finalValue.length };
})().then((r) => done({ ok: r }), (e) => done({ err: String(e) }));
`;

const home = makeHome();
const { driver, stop } = await launch({ env: home.env });
try {
  await driver.manage().setTimeouts({ script: 600000 });
  const r = await driver.executeAsyncScript(PAGE_SCRIPT, ROUNDS);
  if (r.err) throw new Error(r.err);
  const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
  const p = median(r.ok.path);
  const f = median(r.ok.floor);
  console.log(
    `value ~${(r.ok.valueBytes / 1048576).toFixed(1)} MiB with three 1 MiB images; stored ${(r.ok.storedBytes / 1048576).toFixed(1)} MiB`,
  );
  console.log(`page persistence path  ${p.toFixed(1)} ms`);
  console.log(`host-side floor        ${f.toFixed(1)} ms  (stage -> set -> save -> commit of the final bytes)`);
  console.log(`ratio                  ${(p / f).toFixed(2)}x  (medians of ${ROUNDS} rounds)`);
} finally {
  await stop();
  home.cleanup();
}
