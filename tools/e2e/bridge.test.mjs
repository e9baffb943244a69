// The window, its embedded page and the IPC bridge, as a user's page meets them.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { launch, makeHome, invoke, waitFor, HOST } from "./harness.mjs";

async function withApp(fn, opts = {}) {
  const user = makeHome();
  const app = await launch({ env: { ...user.env, ...(opts.env ?? {}) } });
  try {
    await fn(app, user);
  } finally {
    await app.stop();
    user.cleanup();
  }
}

test("the page loads from the embedded assets and commands round-trip", async () => {
  await withApp(async ({ driver }) => {
    assert.equal(await driver.getCurrentUrl(), "halvi-app://localhost/");
    // The module script ran, so it was served with a JavaScript type.
    await waitFor(
      () => driver.executeScript(`return document.querySelector('[data-component="sidebar-layout"]') !== null`),
      "the page to mount",
    );
    // A client-side route falls back to the entry page.
    const routed = await driver.executeAsyncScript(
      "const done = arguments[0]; fetch('/some/route').then(r => r.text()).then(t => done(t.includes('id=\"root\"')))",
    );
    assert.equal(routed, true);

    const sync = await invoke(driver, "get_permissions");
    assert.deepEqual(sync, {
      ok: {
        supported: false,
        screen: false,
        accessibility: false,
        screenPrompted: false,
        accessibilityPrompted: false,
        restartRequired: false,
      },
    });
    const async_ = await invoke(driver, "parse_markdown_command", { markdown: "**bold**" });
    assert.match(async_.ok, /<strong>bold<\/strong>/);
    const bad = await invoke(driver, "wsl_path", { path: "/x", mode: "macos" });
    assert.equal(typeof bad.err, "string");
    assert.ok(bad.err.startsWith("invalid args `mode` for command `wsl_path`: "), bad.err);
    assert.deepEqual(await invoke(driver, "Get_permissions"), { err: "Command Get_permissions not found" });
    assert.match((await invoke(driver, "plugin:window|create", {})).err, /plugin:window\|create not allowed/);
  });
});

test("a channel streams the start-up phases in order, then the answer", async () => {
  await withApp(async ({ driver }) => {
    const r = await driver.executeAsyncScript(`
      const done = arguments[0];
      const rt = window.__HALVI_IPC__;
      const seen = [];
      const id = rt.registerChannel((v) => seen.push(v.phase));
      rt.invoke("await_initialization", { events: { __channel__: id } })
        .then((data) => done({ seen, data }), (err) => done({ seen, err }));`);
    assert.equal(r.err, undefined, r.err);
    assert.equal(r.seen.at(-1), "done");
    assert.equal(r.seen[0] === "server_waiting" || r.seen[0] === "sqlite_waiting" || r.seen[0] === "done", true);
    assert.match(r.data.url, /^http:\/\/127\.0\.0\.1:\d+$/);
    assert.equal(r.data.username, "halvi");
    assert.match(r.data.password, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  });
});

test("events travel from the page through the host and back", async () => {
  await withApp(async ({ driver }) => {
    const got = await driver.executeAsyncScript(`
      const done = arguments[0];
      const rt = window.__HALVI_IPC__;
      rt.listen("e2e-ping", (p) => done(p));
      rt.invoke("plugin:event|emit", { event: "e2e-ping", payload: { n: 7 } });`);
    assert.deepEqual(got, { n: 7 });
  });
});

test("channels belong to their page load: after a reload they start again from the first value", async () => {
  await withApp(async ({ driver }) => {
    const stream = () =>
      driver.executeAsyncScript(`
      const done = arguments[0];
      const rt = window.__HALVI_IPC__;
      const seen = [];
      const id = rt.registerChannel((v) => seen.push(v.phase));
      rt.invoke("await_initialization", { events: { __channel__: id } })
        .then(() => done({ id, seen }), (err) => done({ err }));`);
    const first = await stream();
    assert.equal(first.seen.at(-1), "done", JSON.stringify(first));
    // Push the old page's counter far past what any page opens by itself, so
    // the check below does not depend on how many channels the page has open.
    const raised = await driver.executeScript(`
      const rt = window.__HALVI_IPC__;
      let id = 0;
      for (let i = 0; i < 1000; i++) id = rt.registerChannel(() => {});
      return id;`);
    assert.ok(raised > 1000, `channel ids count up within a page (${raised})`);
    await driver.executeScript("window.__e2eOld = true; setTimeout(() => location.reload(), 10)");
    await waitFor(
      async () => await driver.executeScript("return !window.__e2eOld && document.readyState === 'complete'"),
      "the reload",
    );
    // The page's own start-up channel is the first one again, and reaches done.
    await waitFor(
      async () => (await driver.executeScript("return window.__halviTest?.phases.at(-1)")) === "done",
      "the reloaded page to reach done",
      20000,
    );
    const again = await stream();
    assert.equal(again.err, undefined, again.err);
    assert.ok(again.id < 1000, `channel ids start afresh in the new page (${again.id} after ${raised})`);
    assert.deepEqual(again.seen, ["done"]);
  });
});

test("a second launch hands its arguments to the running instance", async () => {
  await withApp(async ({ driver }, user) => {
    await driver.executeScript(`
      window.__e2eLinks = [];
      window.__HALVI_IPC__.listen("deep-link://new-url", (urls) => window.__e2eLinks.push(...urls));`);
    const second = spawn(HOST, ["halvi://open-project?directory=%2Ftmp%2Fproj"], {
      env: { ...process.env, ...user.env },
      stdio: "ignore",
    });
    const code = await new Promise((r) => second.once("exit", r));
    assert.equal(code, 0);
    const links = await waitFor(
      async () => {
        const l = await driver.executeScript("return window.__e2eLinks");
        return l.length ? l : null;
      },
      "the deep link",
      10000,
    );
    assert.deepEqual(links, ["halvi://open-project?directory=%2Ftmp%2Fproj"]);
  });
});
