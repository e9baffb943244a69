// The window, its embedded page and the IPC bridge, as a user's page meets them.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createHash, randomBytes } from "node:crypto";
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

test("a large call gives the same answers and errors as a small one", async () => {
  await withApp(async ({ driver }) => {
    // Random bytes so the image's text is its own; 3 KiB stays a script
    // message, 3 MiB goes to the host as a request body.
    const bytes = (n) => randomBytes(n).toString("base64");
    for (const [size, data] of [
      ["small", bytes(3 << 10)],
      ["large", bytes(3 << 20)],
    ]) {
      const sha = createHash("sha256").update(Buffer.from(data, "base64")).digest("hex");
      const stored = await invoke(driver, "store_asset", { mime: "image/png", data });
      assert.deepEqual(stored, { ok: `halvi-asset://localhost/${sha}.png` }, size);
      assert.deepEqual(await invoke(driver, "load_asset", { url: stored.ok, mime: "image/png" }), { ok: data }, size);
      // A body's error, an argument error, a sync command's answer and its
      // argument error, each with a large argument beside it.
      assert.deepEqual(await invoke(driver, "store_asset", { mime: "text/plain", data }), {
        err: "Unsupported persisted asset type",
      });
      assert.deepEqual(await invoke(driver, "store_asset", { mime: 5, data }), {
        err: "invalid args `mime` for command `store_asset`: [json.exception.type_error.302] type must be string, but is number",
      });
      assert.deepEqual(await invoke(driver, "wsl_path", { path: data, mode: "linux" }), { ok: data }, size);
      const bad = await invoke(driver, "wsl_path", { path: data, mode: "macos" });
      assert.ok(bad.err?.startsWith("invalid args `mode` for command `wsl_path`: "), `${size}: ${bad.err}`);
      assert.deepEqual(await invoke(driver, "no_such_command", { data }), { err: "Command no_such_command not found" });
    }
    // A call long enough to go in pieces, with surrogate pairs at either
    // parity so that one of the two has pairs where pieces meet.
    for (const path of ["\u{1F600}".repeat(600_000), "a" + "\u{1F600}".repeat(600_000)])
      assert.ok((await invoke(driver, "wsl_path", { path, mode: "linux" })).ok === path, "pairs kept whole");
  });
});

test("a lone surrogate in any argument arrives as U+FFFD, pairs and escaped backslashes kept", async () => {
  await withApp(async ({ driver }) => {
    // Each text is built in the page, where an emoji cut by slice is a lone
    // surrogate; the webdriver's own JSON would not carry one.
    const rows = await driver.executeAsyncScript(`
      const done = arguments[0];
      const rt = window.__HALVI_IPC__;
      const cut = "\\u{1F600}".slice(0, 1);
      const pad = (n) => "x".repeat(n);
      const rows = [
        ["high at the end", "a" + cut, "a\\ufffd"],
        ["low alone", "\\udc00a", "\\ufffda"],
        ["a pair beside a lone one", "\\u{1F600}" + cut, "\\u{1F600}\\ufffd"],
        ["low before high", "\\ude00\\ud83d", "\\ufffd\\ufffd"],
        ["a backslash, then the text ud83d", "\\\\ud83d", "\\\\ud83d"],
        ["a backslash, then a lone one", "\\\\" + cut, "\\\\\\ufffd"],
        ["in a body", pad(70 << 10) + cut, pad(70 << 10) + "\\ufffd"],
        ["in pieces", pad(1 << 20) + cut, pad(1 << 20) + "\\ufffd"],
      ];
      (async () => {
        const rid = await rt.invoke("plugin:store|load", { path: "e2e-lone.dat" });
        const out = [];
        for (const [name, text, want] of rows) {
          const got = {};
          await rt.invoke("plugin:store|set", { rid, key: "k", value: { nested: [text] } });
          got.store = (await rt.invoke("plugin:store|get", { rid, key: "k" })).nested[0] === want;
          await rt.invoke("plugin:store|set", { rid, key: text.slice(-8), value: 1 });
          got.key = (await rt.invoke("plugin:store|keys", { rid })).includes(want.slice(-8));
          const url = "http://127.0.0.1:1/" + text;
          await rt.invoke("set_default_server_url", { url });
          got.url = (await rt.invoke("get_default_server_url", {})) === "http://127.0.0.1:1/" + want;
          out.push([name, got]);
        }
        return out;
      })().then(done, (err) => done(String(err)));`);
    assert.ok(Array.isArray(rows), rows);
    for (const [name, got] of rows) assert.deepEqual(got, { store: true, key: true, url: true }, name);
  });
});

test("JSON text crosses as it is, in a script message, a body or pieces; text that is not JSON is refused", async () => {
  await withApp(async ({ driver }) => {
    const rows = await driver.executeAsyncScript(`
      const done = arguments[0];
      const rt = window.__HALVI_IPC__;
      // Every escape JSON has, a pair and an escaped lone surrogate, raw
      // non-ASCII, white space between tokens.
      const every = '{"e":"\\\\" \\\\\\\\ \\\\/ \\\\b \\\\f \\\\n \\\\r \\\\t \\\\u00e9 \\\\ud83d\\\\ude00 \\\\ud800",' +
        '\\n\\t"raw":"été 日本 \\u{1F600}", "n": [1e400, -0.5, 123456789012345678901234567890]}';
      const cut = "\\u{1F600}".slice(0, 1);
      const rows = [
        ["every escape", every, every],
        ["in a body", JSON.stringify({ pad: "x".repeat(70 << 10), every }), null],
        ["in pieces", JSON.stringify({ pad: "\\u{1F600}".repeat(600_000), every }), null],
        ["a raw lone surrogate", '"a' + cut + '"', '"a\\ufffd"'],
      ];
      (async () => {
        const rid = await rt.invoke("plugin:store|load", { path: "e2e-text.dat" });
        const out = [];
        for (const [name, text, want] of rows) {
          await rt.invoke("plugin:store|set", { rid, key: "k" }, { key: "value", text });
          const got = await rt.invoke("plugin:store|get", { rid, key: "k" });
          out.push([name, got === (want ?? text) ? "same" : "changed: " + String(got).slice(0, 80)]);
        }
        for (const bad of ["plain words", '{"a":1} x', "x".repeat(1 << 20)])
          out.push([bad.slice(0, 12), await rt.invoke("plugin:store|set", { rid, key: "bad" }, { key: "value", text: bad })
            .then(() => "stored", (err) => String(err))]);
        out.push(["left alone", String(await rt.invoke("plugin:store|get", { rid, key: "bad" }))]);
        return out;
      })().then(done, (err) => done(String(err)));`);
    assert.ok(Array.isArray(rows), rows);
    const cmd = "invalid args `value` for command `plugin:store|set`: not JSON text: invalid JSON at byte ";
    assert.deepEqual(rows, [
      ["every escape", "same"],
      ["in a body", "same"],
      ["in pieces", "same"],
      ["a raw lone surrogate", "same"],
      ["plain words", cmd + "1"],
      ['{"a":1} x', cmd + "9"],
      ["xxxxxxxxxxxx", cmd + "1"],
      ["left alone", "null"],
    ]);
  });
});

test("a large set and a later small one of the same key, not awaited, land in the page's order", async () => {
  await withApp(async ({ driver }) => {
    const rows = await driver.executeAsyncScript(`
      const done = arguments[0];
      const rt = window.__HALVI_IPC__;
      // 70 KiB goes as a request body, 1 MiB as pieces, the small set as a
      // script message; either large one would be read after it.
      const rows = [["body", 70 << 10], ["pieces", 1 << 20]];
      (async () => {
        const rid = await rt.invoke("plugin:store|load", { path: "e2e-order.dat" });
        const out = [];
        for (const [name, size] of rows)
          for (let round = 0; round < 5; round++) {
            const key = name + round;
            await Promise.all([
              rt.invoke("plugin:store|set", { rid, key, value: "L".repeat(size) }),
              rt.invoke("plugin:store|set", { rid, key, value: "small" }),
            ]);
            const got = await rt.invoke("plugin:store|get", { rid, key });
            out.push([name + " round " + round, got === "small" ? "small" : "large"]);
          }
        // A command name the host could not read would leave its place
        // empty, and every later call would wait for it.
        const cut = "\\u{1F600}".slice(0, 1);
        const named = await rt.invoke(cut + "x", {}).then(() => "answered", (err) => err);
        out.push(["after a cut command name", named === "Command \\ufffdx not found" ? "small" : named]);
        await rt.invoke("plugin:store|set", { rid, key: "after", value: "small" });
        out.push(["a call after it", await rt.invoke("plugin:store|get", { rid, key: "after" })]);
        return out;
      })().then(done, (err) => done(String(err)));`);
    assert.ok(Array.isArray(rows), rows);
    for (const [name, got] of rows) assert.equal(got, "small", name);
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
