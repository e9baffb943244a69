// The page's persistence path over one page lifetime against the floor of
// the same unavoidable work, in the real window of one run. Each save stores
// one 10 MiB value holding three fresh 1 MiB images.
// Page path: the calls the persistence layer makes (store_asset x3; the
// store's one backup_store of the page lifetime, before its first save;
// stage_store, plugin:store|set, |save, commit_store). Floor: the webview's
// own POST of the three images (decoded there, as the host must) and of the
// stored value to a loopback server of this bench, which writes each
// crash-safely (a new file, fsync, rename over, fsync of the folder).
// Saves alternate which side goes first, and a floor slower than its path is
// reported as broken (bench/floor_check.mjs).
//
//   dbus-run-session -- xvfb-run -a -s "-screen 0 1600x1200x24" node bench/persist_bench.mjs [saves]
//
// HALVI_BUILD_DIR picks the build (default build/). Prints the lifetime
// totals, the median save of each side and the ratio.
import { closeSync, fsyncSync, mkdtempSync, openSync, renameSync, rmSync, writeSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { alternate, median, report } from "./floor_check.mjs";
import { launch, makeHome } from "../tools/e2e/harness.mjs";

const SAVES = Number(process.argv[2] ?? 5);

// The floor's other end: each POST's body written crash-safely under its name
// (an image's base64 decoded first, as the host's asset write does).
const floorDir = mkdtempSync(join(tmpdir(), "halvi-persist-floor-"));
const server = createServer((req, res) => {
  const chunks = [];
  req.on("data", (c) => chunks.push(c));
  req.on("end", () => {
    const url = new URL(req.url, "http://x");
    let body = Buffer.concat(chunks);
    if (url.searchParams.get("decode") === "base64") body = Buffer.from(body.toString("latin1"), "base64");
    const name = url.searchParams.get("name").replace(/[^\w.-]/g, "_");
    const target = join(floorDir, name);
    const fd = openSync(target + ".new", "w");
    writeSync(fd, body);
    fsyncSync(fd);
    closeSync(fd);
    renameSync(target + ".new", target);
    const dir = openSync(floorDir, "r");
    fsyncSync(dir);
    closeSync(dir);
    res.writeHead(200, { "Access-Control-Allow-Origin": "*", "Content-Type": "text/plain" });
    res.end("ok");
  });
});
await new Promise((r) => server.listen(0, "127.0.0.1", r));
const floorUrl = `http://127.0.0.1:${server.address().port}/`;

// Runs in the page once: builds the value and opens the path's store.
const SETUP_SCRIPT = `
const done = arguments[arguments.length - 1];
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
  const pathName = "bench-persist.dat";
  const rid = await ipc.invoke("plugin:store|load", { path: pathName, options: { autoSave: false, defaults: {} } });
  window.__persistBench = { images, text, pathName, rid, backedUp: false };
  return { valueBytes: text.length + 3 * MiB };
})().then((r) => done({ ok: r }), (e) => done({ err: String(e) }));
`;

// Runs in the page for one save of one side; answers its ms and the stored bytes.
const SAVE_SCRIPT = `
const done = arguments[arguments.length - 1];
const [side, r, floorUrl] = arguments;
(async () => {
  const ipc = window.__HALVI_IPC__;
  const b = window.__persistBench;
  // Fresh image bytes for every save of either side, so each write really writes.
  const round = b.images.map((x, i) => x.slice(0, -12) + side[0] + String(r).padStart(4, "0") + String(i).padStart(7, "0"));
  const value = JSON.stringify({ text: b.text, parts: round.map((x) => ({ image: "data:image/png;base64," + x })) });
  const t0 = performance.now();
  if (side === "path") {
    const refs = await Promise.all(round.map((data) => ipc.invoke("store_asset", { mime: "image/png", data })));
    let stored = value;
    round.forEach((x, i) => (stored = stored.replace("data:image/png;base64," + x, refs[i])));
    if (!b.backedUp) {
      await ipc.invoke("backup_store", { name: b.pathName });
      b.backedUp = true;
    }
    await ipc.invoke("stage_store", { name: b.pathName });
    await ipc.invoke("plugin:store|set", { rid: b.rid, key: "bench", value: stored });
    await ipc.invoke("plugin:store|save", { rid: b.rid });
    await ipc.invoke("commit_store", { name: b.pathName });
    return { ms: performance.now() - t0, storedBytes: stored.length };
  }
  const post = (name, body, decode) =>
    fetch(floorUrl + "?name=" + name + (decode ? "&decode=base64" : ""), { method: "POST", body }).then((res) => {
      if (!res.ok) throw new Error("floor write: " + res.status);
    });
  await Promise.all(round.map((data, i) => post("image-" + i, data, true)));
  let stored = value;
  round.forEach((x, i) => (stored = stored.replace("data:image/png;base64," + x, "halvi-asset://image-" + i)));
  await post("store.dat", stored, false);
  return { ms: performance.now() - t0, storedBytes: stored.length };
})().then((r) => done({ ok: r }), (e) => done({ err: String(e) }));
`;

const home = makeHome();
const { driver, stop } = await launch({ env: home.env });
try {
  await driver.manage().setTimeouts({ script: 600000 });
  const page = async (script, ...args) => {
    const r = await driver.executeAsyncScript(script, ...args);
    if (r.err) throw new Error(r.err);
    return r.ok;
  };
  const { valueBytes } = await page(SETUP_SCRIPT);
  const runs = await alternate(
    SAVES,
    (r) => page(SAVE_SCRIPT, "path", r, floorUrl),
    (r) => page(SAVE_SCRIPT, "floor", r, floorUrl),
  );
  const sum = (xs) => xs.reduce((a, b) => a + b, 0);
  const p = runs.path.map((x) => x.ms);
  const f = runs.floor.map((x) => x.ms);
  console.log(
    `value ~${(valueBytes / 1048576).toFixed(1)} MiB with three 1 MiB images; stored ${(runs.path[0].storedBytes / 1048576).toFixed(1)} MiB`,
  );
  console.log(
    `page lifetime, ${SAVES} saves: path ${sum(p).toFixed(1)} ms (one backup), floor ${sum(f).toFixed(1)} ms`,
  );
  report("one save, path against POST + crash-safe writes", p, f);
} finally {
  await stop();
  home.cleanup();
  server.close();
  rmSync(floorDir, { recursive: true, force: true });
}
