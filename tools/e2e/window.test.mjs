// The real window: its first frame in the page's colours, its close
// handshake with the page, and images served from the asset store.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { createHash } from "node:crypto";
import { once } from "node:events";
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { makeHome, invoke, waitFor, alive, HOST } from "./harness.mjs";
import {
  oneStart,
  requestClose,
  waitForExit,
  holdCloseAnswer,
  beforeCloseCount,
  hostRunning,
  SIDECAR_NAME,
} from "./app-life.mjs";

async function withApp(fn) {
  const user = makeHome();
  try {
    await oneStart(user, {}, (app, { port }) => fn(app, port));
  } finally {
    user.cleanup();
  }
}

const countIs = (driver, n) => waitFor(async () => (await beforeCloseCount(driver)) === n, `before-close event ${n}`);

test("a close request asks the page; cancel keeps the window, ready closes it", async () => {
  await withApp(async ({ driver }, port) => {
    await holdCloseAnswer(driver);
    await requestClose(driver);
    await countIs(driver, 1);
    assert.deepEqual(await invoke(driver, "renderer_close_cancel"), { ok: null });
    assert.ok(hostRunning());
    assert.equal(await driver.executeScript("return window.__closeError ?? null"), null);
    // The cancelled handshake is over: the next request asks the page again.
    await requestClose(driver);
    await countIs(driver, 2);
    assert.ok(hostRunning());
    // Started after the script returns: the window goes away with the answer.
    await driver.executeScript(`setTimeout(() => window.__HALVI_IPC__.invoke("renderer_close_ready", {}), 0)`);
    await waitForExit(port);
  });
});

test("a page that never answers the close request is closed after the fallback", async () => {
  await withApp(async ({ driver }, port) => {
    await holdCloseAnswer(driver);
    const asked = Date.now();
    await requestClose(driver);
    await countIs(driver, 1);
    await waitForExit(port, 30000);
    // The fallback waits 8 s for the page before it closes the window.
    assert.ok(Date.now() - asked >= 7500, `closed after ${Date.now() - asked} ms without an answer`);
  });
});

/** Live sidecars started for `home` (the host hands its HOME to them). */
function sidecarsOf(home) {
  const found = [];
  for (const pid of readdirSync("/proc").filter((d) => /^\d+$/.test(d))) {
    try {
      const argv = readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0");
      const env = readFileSync(`/proc/${pid}/environ`, "utf8").split("\0");
      if (argv.some((a) => a.endsWith(SIDECAR_NAME)) && env.includes(`HOME=${home}`) && alive(Number(pid)))
        found.push(Number(pid));
    } catch {}
  }
  return found;
}

/** The web process of the host `pid`, once it runs. */
function webProcessOf(pid) {
  try {
    const children = readFileSync(`/proc/${pid}/task/${pid}/children`, "utf8").split(/\s+/).filter(Boolean);
    return children.map(Number).find((c) => readFileSync(`/proc/${c}/cmdline`, "utf8").includes("WebKitWebProcess"));
  } catch {
    return undefined;
  }
}

// Before the page listens for the close request nothing could answer it:
// the host must not wait out the fallback for a page that is still loading.
// The page is held still loading by stopping its web process as it starts;
// the signal comes 250 ms after the launch, or once the window is made.
test("a quit signal before the page listens ends the host at once, its sidecar with it", async () => {
  const user = makeHome();
  const child = spawn(HOST, [], { env: { ...process.env, ...user.env }, stdio: ["ignore", "pipe", "pipe"] });
  let output = "";
  child.stdout.on("data", (d) => (output += d));
  child.stderr.on("data", (d) => (output += d));
  const exited = once(child, "exit");
  const seen = new Set();
  const watch = setInterval(() => sidecarsOf(user.home).forEach((pid) => seen.add(pid)), 20);
  let web;
  try {
    const launched = Date.now();
    const deadline = launched + 30000;
    while (!(web = webProcessOf(child.pid)) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 1));
    assert.ok(web, `no web process:\n${output}`);
    process.kill(web, "SIGSTOP");
    await waitFor(() => output.includes("Main window created"), "the main window", 30000);
    await new Promise((r) => setTimeout(r, Math.max(0, launched + 250 - Date.now())));
    child.kill("SIGTERM");
    const signalled = Date.now();
    const ended = await Promise.race([exited.then(() => true), new Promise((r) => setTimeout(r, 1500, false))]);
    assert.ok(ended, `the host still ran 1.5 s after SIGTERM:\n${output}`);
    assert.deepEqual(await exited, [0, null], output);
    clearInterval(watch);
    sidecarsOf(user.home).forEach((pid) => seen.add(pid));
    assert.ok(seen.size > 0, `no sidecar was started:\n${output}`);
    assert.deepEqual(
      [...seen].filter(alive),
      [],
      `the sidecar outlived the host, which ended ${Date.now() - signalled} ms after SIGTERM:\n${output}`,
    );
  } finally {
    clearInterval(watch);
    if (child.exitCode === null && child.signalCode === null) child.kill("SIGKILL");
    if (web)
      for (const s of ["SIGCONT", "SIGKILL"])
        try {
          process.kill(web, s);
        } catch {}
    for (const pid of sidecarsOf(user.home)) process.kill(pid, "SIGKILL");
    user.cleanup();
  }
});

// Loads `src` into an <img>; answers its natural size, or an error.
const loadImage = (driver, src) =>
  driver.executeAsyncScript(
    `
    const done = arguments[1];
    const img = new Image();
    img.onload = () => done({ width: img.naturalWidth, height: img.naturalHeight });
    img.onerror = () => done({ error: true });
    img.src = arguments[0];
    document.body.appendChild(img);`,
    src,
  );

test("an image stored as an asset renders in the window from its asset URL", async () => {
  await withApp(async ({ driver }) => {
    const png = await driver.executeScript(`
      const c = document.createElement("canvas");
      c.width = 3;
      c.height = 2;
      const g = c.getContext("2d");
      g.fillStyle = "rgb(200, 30, 60)";
      g.fillRect(0, 0, 3, 2);
      return c.toDataURL("image/png").split(",")[1];`);
    const stored = await invoke(driver, "store_asset", { mime: "image/png", data: png });
    const sha = createHash("sha256").update(Buffer.from(png, "base64")).digest("hex");
    assert.deepEqual(stored, { ok: `halvi-asset://localhost/${sha}.png` });

    const shown = await loadImage(driver, stored.ok);
    assert.deepEqual(shown, { width: 3, height: 2 });
    // An asset that was never stored does not load.
    assert.deepEqual(await loadImage(driver, `halvi-asset://localhost/${"0".repeat(64)}.png`), { error: true });
  });
});

// The first frame the screen shows of the window, read by the X server's
// screen contents as soon as the window maps (before the page has painted).
async function firstFrame(user, env) {
  const probe = spawn("/usr/bin/python3", [new URL("./first-frame.py", import.meta.url).pathname, "Halvi", "40"], {
    stdio: ["ignore", "pipe", "inherit"],
  });
  let out = "";
  probe.stdout.on("data", (d) => (out += d));
  const ended = once(probe, "exit");
  try {
    return await oneStart(user, env, async ({ driver }) => {
      const [code] = await ended;
      assert.equal(code, 0, "the probe saw no drawn frame");
      const mode = await driver.executeScript("return document.documentElement.dataset.colorScheme");
      return { ...JSON.parse(out), mode };
    });
  } finally {
    probe.kill();
  }
}

// The keys WebKit has written to the page's local storage file.
const storedKeys = (user) =>
  JSON.parse(
    execFileSync(
      "/usr/bin/python3",
      [
        "-c",
        `import json, sqlite3, sys
db = sqlite3.connect("file:" + sys.argv[1] + "?mode=ro", uri=True)
print(json.dumps([k for (k,) in db.execute("SELECT key FROM ItemTable")]))`,
        join(user.env.XDG_DATA_HOME, "dev.halvi.desktop/webview/localstorage/halvi-app_localhost_0.localstorage"),
      ],
      { encoding: "utf8", stdio: ["ignore", "pipe", "pipe"] },
    ),
  );

const near = (a, b) =>
  [1, 3, 5].every((i) => Math.abs(parseInt(a.slice(i, i + 2), 16) - parseInt(b.slice(i, i + 2), 16)) <= 2);

test("the window's first frame is in the colour the page paints, before the page has painted", async () => {
  const DARK = "#2b2d30";
  const LIGHT = "#eef1f5";
  for (const c of [
    { name: "nothing stored: the page's default, dark", stored: {}, colour: DARK, mode: "dark" },
    { name: "light chosen", stored: { "ostrapod-color-scheme": "light" }, colour: LIGHT, mode: "light" },
    {
      name: "the system's, which is light",
      stored: { "ostrapod-color-scheme": "system" },
      colour: LIGHT,
      mode: "light",
    },
    {
      name: "the system's, which is dark",
      stored: { "ostrapod-color-scheme": "system" },
      env: { GTK_THEME: "Adwaita:dark" },
      colour: DARK,
      mode: "dark",
    },
    // A chosen theme's own background, which the page keeps for its next start.
    { name: "another theme, dark", stored: { "ostrapod-theme-id": "qz-2" }, colour: "#131010", mode: "dark" },
  ]) {
    const user = makeHome();
    try {
      if (Object.keys(c.stored).length)
        await oneStart(user, {}, async ({ driver }) => {
          // Taken up by the page as it starts again, as a choice in the settings would be.
          await driver.executeScript(
            `for (const [k, v] of Object.entries(arguments[0])) localStorage.setItem(k, v);
            window.__e2eOld = true;
            location.reload();`,
            c.stored,
          );
          await waitFor(
            () => driver.executeScript("return !window.__e2eOld && !!document.documentElement.dataset.theme"),
            "the reload",
          );
          // Written by WebKit on its own time: the next start must find them.
          const wanted = [
            ...Object.keys(c.stored),
            ...(c.stored["ostrapod-theme-id"] ? ["ostrapod-theme-css-dark"] : []),
          ];
          await waitFor(() => wanted.every((k) => storedKeys(user).includes(k)), "the choice in WebKit's storage");
        });
      const seen = await firstFrame(user, c.env ?? {});
      console.log(`${c.name}: ${seen.colour} ${seen.afterMapMs} ms after the window mapped`);
      assert.equal(seen.mode, c.mode, `${c.name}: the page's own scheme`);
      assert.ok(near(seen.colour, c.colour), `${c.name}: the first frame is ${seen.colour}, not ${c.colour}`);
    } finally {
      user.cleanup();
    }
  }
});
