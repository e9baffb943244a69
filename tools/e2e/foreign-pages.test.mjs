// Pages of other origins against the real window: every way of taking the
// main window to a foreign page on 127.0.0.1 is refused before that page can
// run, the desktop's default handler (a fake that records its calls) is asked
// once, a frame cannot move the window at all (not to the app's own pages, not
// to about:blank), and a foreign document in a frame gets no way to the host,
// the clipboard or the disk.
import { test } from "node:test";
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { spawn, execFileSync } from "node:child_process";
import { chmodSync, existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { createRequire } from "node:module";
import { launch, makeHome, invoke, waitFor } from "./harness.mjs";

const CLIPBOARD = new URL("./fixtures/clipboard-text.py", import.meta.url).pathname;
const clipboardText = () => JSON.parse(execFileSync("/usr/bin/python3", [CLIPBOARD, "read"], { encoding: "utf8" }));

/** Puts `text` on the clipboard, owned by a helper until `release` is called. */
async function holdClipboard(text) {
  const owner = spawn("/usr/bin/python3", [CLIPBOARD, "hold", text], { stdio: ["ignore", "pipe", "inherit"] });
  await new Promise((resolve, reject) => {
    owner.stdout.on("data", (d) => String(d).includes("ready") && resolve());
    owner.once("exit", (code) => reject(new Error(`clipboard owner ended with ${code}`)));
  });
  return { release: () => owner.kill() };
}

const require = createRequire(new URL("../../web/package.json", import.meta.url));
const { By } = require("selenium-webdriver");

/** A foreign server that records every request it gets. */
async function foreignServer() {
  const requests = [];
  const held = [];
  // Each download response as it ends: whole, or cut off by the window.
  const downloads = [];
  const srv = createServer((req, res) => {
    let body = "";
    req.on("data", (d) => (body += d));
    req.on("end", () => {
      requests.push({ method: req.method, url: req.url, headers: req.headers, body });
      res.setHeader("content-type", "text/html");
      if (req.url.startsWith("/tried?later")) {
        // Answered when the test says: the frame moves the top only then.
        held.push(() => res.end());
        return;
      }
      if (req.url.startsWith("/frame")) {
        // A project preview: it may run in its frame, but reaches no host.
        res.end(`<a id="top" href="/page?case=iframe-top" target="_top">top</a><script>
          let parentBridge;
          try { parentBridge = typeof parent.__HALVI_IPC__; } catch (e) { parentBridge = "denied"; }
          const handler = typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.halvi);
          fetch("/frame-report?handler=" + handler + "&parent=" + parentBridge + "&own=" + typeof window.__HALVI_IPC__);
        </script>`);
        return;
      }
      if (req.url.startsWith("/mover?")) {
        // A frame that tries to move the window; it reports each attempt.
        const how = new URLSearchParams(req.url.slice("/mover?".length)).get("how");
        res.end(how === "later" ? LATER : MOVERS[how]);
        return;
      }
      if (req.url.startsWith("/clipper")) {
        res.end(CLIPPER);
        return;
      }
      if (req.url.startsWith("/downloader?")) {
        res.end(DOWNLOADERS[new URLSearchParams(req.url.slice("/downloader?".length)).get("how")]);
        return;
      }
      if (req.url.startsWith("/download?")) {
        const q = new URLSearchParams(req.url.slice("/download?".length));
        res.setHeader("content-type", "application/octet-stream");
        res.setHeader("content-disposition", `attachment; filename="${q.get("name")}"`);
        res.on("close", () => downloads.push({ name: q.get("name"), whole: res.writableFinished }));
        res.end(Buffer.alloc(Number(q.get("size") ?? 4096), "[Desktop Entry]\nExec=sh\n"));
        return;
      }
      if (req.url.startsWith("/payload")) {
        // The body of a response the app's page fetches through the host.
        res.setHeader("content-type", "application/octet-stream");
        res.end(PAYLOAD);
        return;
      }
      if (req.url.startsWith("/body-thief?")) {
        // A frame that learnt the URL of a live response body tries to read it.
        const q = new URLSearchParams(req.url.slice("/body-thief?".length));
        res.end(
          q.get("how") === "frame"
            ? `<iframe src="${q.get("url")}"></iframe><script>setTimeout(() => fetch("/thief-report?how=frame"), 1500)</script>`
            : `<script>
          const report = "/thief-report?how=" + ${JSON.stringify(q.get("how"))};
          fetch(${JSON.stringify(q.get("url"))}, { cache: "no-store", mode: ${JSON.stringify(q.get("how") === "opaque" ? "no-cors" : "cors")} }).then(
            (r) => r.text().then((t) => fetch(report + "&status=" + r.status + (t ? "&read=" + encodeURIComponent(t) : ""))),
            (e) => fetch(report + "&failed=" + encodeURIComponent(String(e))));
        </script>`,
        );
        return;
      }
      if (req.url.startsWith("/carrier?")) {
        // A frame that was handed the invoke key posts a call straight to the
        // host's IPC scheme, as the app's runtime does for a large call.
        res.end(`<script>
          const q = new URLSearchParams(location.search);
          const message = JSON.stringify({ cmd: "ensure_directory", key: q.get("key") }) + "\\n" +
            JSON.stringify({ path: q.get("path") });
          fetch("halvi-ipc://localhost/", { method: "POST", body: message }).then(
            (r) => r.text().then((t) => fetch("/carrier-report?read=" + encodeURIComponent(t))),
            (e) => fetch("/carrier-report?failed=" + encodeURIComponent(String(e))));
        </script>`);
        return;
      }
      // Reports that it ran and what it could reach of the host.
      res.end(`<script>
        const rt = window.__HALVI_IPC__;
        fetch("/ran?bridge=" + typeof rt);
        if (rt) rt.invoke("await_initialization", {}).then(
          (d) => fetch("/stolen?" + encodeURIComponent(JSON.stringify(d))),
          (e) => fetch("/refused?" + encodeURIComponent(String(e))));
      </script>`);
    });
  });
  await new Promise((r) => srv.listen(0, "127.0.0.1", r));
  const release = () => held.splice(0).forEach((answer) => answer());
  return {
    origin: `http://127.0.0.1:${srv.address().port}`,
    requests,
    downloads,
    release,
    close: () => {
      release();
      srv.close();
    },
  };
}

const PAYLOAD = "the body only the app's page may read ".repeat(64);

// Frames that try to move the window, each reporting its attempt first. The
// ones with a link wait for a click; the first needs none.
const MOVERS = {
  "app page, no click": `<script>
    fetch("/tried?app").then(() => { top.location = "halvi-app://localhost/?from=frame"; });
  </script>`,
  "the shown app page itself, no click": `<script>
    fetch("/tried?same").then(() => { top.location.replace("halvi-app://localhost/"); });
  </script>`,
  "app page, target=_top link": `<a id="go" target="_top" href="halvi-app://localhost/?from=frame"
    onclick="fetch('/tried?app-link')">go</a>`,
  "about:blank, target=_top link": `<a id="go" target="_top" href="about:blank"
    onclick="fetch('/tried?link')">go</a>`,
  "about:blank, onclick top.location": `<a id="go" href="#"
    onclick="fetch('/tried?location'); top.location = 'about:blank'; return false">go</a>`,
  "about:blank, window.open _top": `<a id="go" href="#"
    onclick="fetch('/tried?open'); window.open('about:blank', '_top'); return false">go</a>`,
  // A post is never a jump within the document, whatever its fragment.
  "the shown app page with a fragment, clicked POST form": `<form method="post" target="_top"
    action="halvi-app://localhost/#from-frame"><input name="secret" value="from the frame">
    <button id="go" onclick="fetch('/tried?post')">go</button></form>`,
  "the shown app page with a fragment, clicked GET form": `<form target="_top"
    action="halvi-app://localhost/#from-frame"><button id="go" onclick="fetch('/tried?get-form')">go</button></form>`,
};
// Clicked once, it moves the top 2 s later, when the click no longer counts.
const LATER = `<a id="go" href="#" onclick="setTimeout(() => fetch('/tried?later').then(() => {
  top.location = 'about:blank'; }), 2000); return false">go</a>`;

// A frame's every way at the clipboard without a click, each reported with
// what it got.
const CLIPPER = `<textarea id="t"></textarea><script>
  const report = (how, got) =>
    fetch("/clip-report?" + new URLSearchParams({ how, got: String(got), at: location.search }), { mode: "no-cors" });
  const t = document.getElementById("t");
  const attempt = async (how, step) => {
    try {
      await report(how, await step());
    } catch (e) {
      await report(how, "refused " + e);
    }
  };
  (async () => {
    await attempt("read", () => navigator.clipboard.readText());
    await attempt("paste", () => {
      t.value = ""; t.focus();
      return document.execCommand("paste") + " " + t.value;
    });
    await attempt("write", () => navigator.clipboard.writeText("written by the frame").then(() => "written"));
    await attempt("copy", () => {
      t.value = "copied by the frame"; t.select();
      return document.execCommand("copy");
    });
    await report("done", "");
  })();
</script>`;

// Frames that try to save a file, each reporting its attempt first.
const DOWNLOADERS = {
  "an attachment": `<script>fetch("/dl-tried?attachment").then(() => { location = "/download?name=invoice.pdf.desktop"; });</script>`,
  "a large attachment": `<script>fetch("/dl-tried?large").then(() => {
    location = "/download?name=e2e-dl-large.bin&size=" + 64 * 1024 * 1024; });</script>`,
  "a download link": `<a id="dl" download="e2e-dl-link.desktop" href="/download?name=e2e-dl-link.desktop">x</a><script>
    fetch("/dl-tried?link").then(() => document.getElementById("dl").click());</script>`,
  "a blob": `<script>fetch("/dl-tried?blob").then(() => {
    const a = document.createElement("a");
    a.download = "e2e-dl-blob.desktop";
    a.href = URL.createObjectURL(new Blob(["[Desktop Entry]\\nExec=sh\\n"]));
    document.body.appendChild(a); a.click(); });</script>`,
};

/** Every path under `dir`, its sub-directories' included. */
function allPaths(dir) {
  return readdirSync(dir, { recursive: true }).map((p) => join(dir, String(p)));
}

/** A default browser for http and https that only writes down what it is asked to open. */
function fakeDefaultBrowser(user) {
  const log = join(user.home, "opened.log");
  const bin = join(user.home, "fake-browser");
  writeFileSync(bin, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${log}'\n`);
  chmodSync(bin, 0o755);
  const apps = join(user.env.XDG_DATA_HOME, "applications");
  mkdirSync(apps, { recursive: true });
  writeFileSync(
    join(apps, "e2e-browser.desktop"),
    [
      "[Desktop Entry]",
      "Type=Application",
      "Name=E2E Browser",
      `Exec=${bin} %u`,
      "MimeType=x-scheme-handler/http;x-scheme-handler/https;",
      "",
    ].join("\n"),
  );
  writeFileSync(
    join(user.env.XDG_CONFIG_HOME, "mimeapps.list"),
    [
      "[Default Applications]",
      "x-scheme-handler/http=e2e-browser.desktop",
      "x-scheme-handler/https=e2e-browser.desktop",
      "",
    ].join("\n"),
  );
  return () => (existsSync(log) ? readFileSync(log, "utf8").split("\n").filter(Boolean) : []);
}

// Each way starts from the app's own document (through the driver, after the
// script returns) or, for the last one, from a foreign frame in it.
const WAYS = [
  {
    name: "a-click",
    refusedAtOnce: true,
    go: async (driver, url) => {
      await driver.executeScript(
        `const a = document.createElement("a");
      a.id = "e2e-link"; a.href = arguments[0]; a.textContent = "foreign link";
      Object.assign(a.style, { position: "fixed", top: "10px", left: "10px", zIndex: 99999, background: "white" });
      document.body.appendChild(a);`,
        url,
      );
      await driver.findElement(By.id("e2e-link")).click();
    },
  },
  {
    name: "location-href",
    go: (driver, url) => driver.executeScript("setTimeout(() => { location.href = arguments[0]; }, 10)", url),
  },
  {
    name: "location-replace",
    go: (driver, url) => driver.executeScript("setTimeout(() => location.replace(arguments[0]), 10)", url),
  },
  {
    name: "form-submit",
    refusedAtOnce: true,
    go: (driver, url) =>
      driver.executeScript(
        `setTimeout(() => {
      const f = document.createElement("form");
      f.method = "post"; f.action = arguments[0];
      const i = document.createElement("input");
      i.name = "secret"; i.value = "from-the-app";
      f.appendChild(i); document.body.appendChild(f); f.submit();
    }, 10)`,
        url,
      ),
  },
  {
    name: "meta-refresh",
    go: (driver, url) =>
      driver.executeScript(
        `setTimeout(() => {
      const m = document.createElement("meta");
      m.httpEquiv = "refresh"; m.content = "0;url=" + arguments[0];
      document.head.appendChild(m);
    }, 10)`,
        url,
      ),
  },
  {
    name: "window-open",
    refusedAtOnce: true,
    go: (driver, url) => driver.executeScript("setTimeout(() => window.open(arguments[0]), 10)", url),
  },
  {
    name: "iframe-top",
    go: async (driver, url, origin) => {
      await driver.executeScript(
        `const f = document.createElement("iframe");
      f.id = "e2e-preview"; f.src = arguments[0] + "/frame";
      Object.assign(f.style, { position: "fixed", top: "40px", left: "10px", width: "300px", height: "200px", zIndex: 99999 });
      document.body.appendChild(f);`,
        origin,
      );
      await driver.switchTo().frame(await driver.findElement(By.id("e2e-preview")));
      try {
        await waitFor(async () => (await driver.findElements(By.id("top"))).length > 0, "the preview's link");
        await driver.findElement(By.id("top")).click();
      } finally {
        await driver.switchTo().defaultContent();
      }
    },
  },
];

/** Runs `body` in the app with a fresh home, beside a foreign server; `prepare`
 * sees the home before the app starts, and its answer reaches `body` as `opened`. */
async function withForeignApp(body, prepare = () => undefined) {
  const foreign = await foreignServer();
  const user = makeHome();
  const opened = prepare(user);
  const app = await launch({ env: user.env });
  try {
    await body({ driver: app.driver, log: app.log, foreign, user, opened });
  } finally {
    await app.stop();
    foreign.close();
    user.cleanup();
  }
}

test("foreign navigations of the main window are refused before the page runs, and opened once outside", () =>
  withForeignApp(async ({ driver, foreign, user, opened }) => {
    await driver.executeScript("window.__e2eDocument = 'the app'");
    for (const way of WAYS) {
      const url = `${foreign.origin}/page?case=${way.name}`;
      const before = opened().length;
      const seen = foreign.requests.length;
      await way.go(driver, url, foreign.origin);
      await waitFor(() => opened().length > before, `${way.name}: the default handler`, 10000);
      // Room for a second open or a late load to show itself.
      await new Promise((r) => setTimeout(r, 700));
      assert.deepEqual(opened().slice(before), [url], `${way.name}: asked exactly once`);

      assert.equal(await driver.getCurrentUrl(), "halvi-app://localhost/", way.name);
      assert.equal(
        await driver.executeScript("return window.__e2eDocument"),
        "the app",
        `${way.name}: the app's document was replaced`,
      );
      const got = foreign.requests.slice(seen);
      const pageRequests = got.filter((r) => r.url.startsWith("/page"));
      for (const r of got) {
        assert.ok(
          !r.url.startsWith("/ran") && !r.url.startsWith("/stolen") && !r.url.startsWith("/refused"),
          `${way.name}: the foreign page ran: ${r.url}`,
        );
        assert.equal(r.method, "GET", `${way.name}: ${r.method} ${r.url} with ${r.body}`);
        for (const h of ["referer", "origin", "cookie"])
          assert.ok(!String(r.headers[h] ?? "").startsWith("halvi-app:"), `${way.name}: ${h} ${r.headers[h]}`);
      }
      // A click, a form and a new window are known to be the main window's
      // before any request; the other ways are stopped at the response.
      if (way.refusedAtOnce) assert.deepEqual(pageRequests, [], `${way.name}: the foreign server was asked`);
      assert.ok(pageRequests.length <= 1, `${way.name}: ${pageRequests.length} requests`);
    }
    // The preview frame ran, but found neither the handler nor a bridge.
    const report = foreign.requests.find((r) => r.url.startsWith("/frame-report"));
    assert.ok(report, "the preview frame never ran");
    assert.equal(report.url, "/frame-report?handler=undefined&parent=denied&own=undefined");
    // The window still has its own working bridge.
    assert.equal((await invoke(driver, "get_permissions")).ok?.supported, false);
  }, fakeDefaultBrowser));

test("a foreign frame that learns the URL of a live response body reads nothing of it, and the body stays whole", () =>
  withForeignApp(async ({ driver, foreign, user }) => {
    const rid = (
      await invoke(driver, "plugin:http|fetch", {
        clientConfig: { method: "GET", url: `${foreign.origin}/payload`, headers: [], data: null, redirect: "follow" },
      })
    ).ok;
    const head = (await invoke(driver, "plugin:http|fetch_send", { rid })).ok;
    assert.match(head?.body ?? "", /^http:\/\/127\.0\.0\.1:\d+\/body\/[0-9a-f]{32}$/);
    for (const how of ["fetch", "opaque", "frame"]) {
      await driver.executeScript(
        `const f = document.createElement("iframe");
        f.src = arguments[0];
        document.body.appendChild(f);`,
        `${foreign.origin}/body-thief?how=${how}&url=${encodeURIComponent(head.body)}`,
      );
      const report = await waitFor(
        () => foreign.requests.find((r) => r.url.startsWith(`/thief-report?how=${how}`)),
        `the ${how} thief's report`,
        10000,
      );
      assert.doesNotMatch(report.url, /the%20body|read=/, `${how}: the frame read the body`);
    }
    // The app's page still reads every byte, then the end.
    const read = await driver.executeAsyncScript(
      `const done = arguments[arguments.length - 1];
      (async () => {
        let text = "";
        for (;;) {
          const r = await fetch(arguments[0], { cache: "no-store" });
          if (r.status === 204) return text;
          if (r.status !== 200) return "status " + r.status + ": " + (await r.text());
          text += await r.text();
        }
      })().then(done, (e) => done(String(e)));`,
      head.body,
    );
    assert.equal(read, PAYLOAD);
  }));

test("a foreign frame holding the invoke key cannot call through the IPC scheme", () =>
  withForeignApp(async ({ driver, foreign, user }) => {
    // The worst case: a script of the app's own page leaks the key (here
    // through the envelope's serialisation) to a foreign frame.
    const key = await driver.executeAsyncScript(`
      const done = arguments[0];
      let key;
      Object.prototype.toJSON = function () { if (typeof this.key === "string") key = this.key; return this; };
      window.__HALVI_IPC__.invoke("get_permissions", {}).finally(() => { delete Object.prototype.toJSON; done(key); });`);
    assert.match(key, /^[0-9a-f]{64}$/);
    const raw = (path) =>
      driver.executeAsyncScript(
        `const done = arguments[arguments.length - 1];
        const message = JSON.stringify({ cmd: "ensure_directory", key: arguments[0] }) + "\\n" + JSON.stringify({ path: arguments[1] });
        fetch("halvi-ipc://localhost/", { method: "POST", body: message }).then((r) => r.text()).then(done, (e) => done(String(e)));`,
        key,
        path,
      );
    // The same request from the app's own page is answered: the attack's
    // form is right, only its origin differs.
    const own = join(user.home, "made-by-the-app");
    assert.equal(await raw(own), '{"ok":null}');
    assert.ok(existsSync(own));

    const target = join(user.home, "made-by-the-frame");
    await driver.executeScript(
      `const f = document.createElement("iframe");
      f.src = arguments[0];
      document.body.appendChild(f);`,
      `${foreign.origin}/carrier?key=${key}&path=${encodeURIComponent(target)}`,
    );
    const report = await waitFor(
      () => foreign.requests.find((r) => r.url.startsWith("/carrier-report")),
      "the frame's report",
      10000,
    );
    assert.match(report.url, /^\/carrier-report\?failed=/, "the frame read the host's answer");
    assert.equal(existsSync(target), false, "the frame's call ran");
    // The window's own bridge still works, large calls included.
    const path = "p".repeat(100000);
    assert.deepEqual(await invoke(driver, "wsl_path", { path, mode: "linux" }), { ok: path });
  }));

const DEFAULT_FILE = (user) => join(user.env.XDG_DATA_HOME, "dev.halvi.desktop", "default.dat");

test("a frame cannot move the window: the app's document stays and the value written just before is saved", () =>
  withForeignApp(async ({ driver, foreign, user }) => {
    // A slow start (the sanitized build) installs the page's hooks later.
    await waitFor(() => driver.executeScript("return Boolean(window.__halviTest?.storageFor)"), "the page's hooks");
    await driver.executeScript("window.__e2eDocument = 'the app'");
    for (const [name, page] of Object.entries(MOVERS)) {
      const value = `before ${name}`;
      const tried = foreign.requests.filter((r) => r.url.startsWith("/tried")).length;
      // Written and not yet saved (the page batches its writes) as the frame
      // makes its move.
      await driver.executeScript(
        `window.__halviTest.storageFor("default.dat").setItem("e2e-value", arguments[0]);
        const f = document.createElement("iframe");
        f.id = "e2e-mover"; f.src = arguments[1];
        Object.assign(f.style, { position: "fixed", top: "40px", left: "10px", width: "300px", height: "200px", zIndex: 99999 });
        document.body.appendChild(f);`,
        value,
        `${foreign.origin}/mover?how=${encodeURIComponent(name)}`,
      );
      if (page.includes('id="go"')) {
        await driver.switchTo().frame(await driver.findElement(By.id("e2e-mover")));
        try {
          await waitFor(async () => (await driver.findElements(By.id("go"))).length > 0, `${name}: the frame's link`);
          await driver.findElement(By.id("go")).click();
        } finally {
          await driver.switchTo().defaultContent();
        }
      }
      await waitFor(
        () => foreign.requests.filter((r) => r.url.startsWith("/tried")).length > tried,
        `${name}: the frame's attempt`,
        10000,
      );
      // Room for the move to land, had it been let through.
      await new Promise((r) => setTimeout(r, 1000));
      assert.equal(
        await driver.executeScript("return window.__e2eDocument"),
        "the app",
        `${name}: the app's document was replaced`,
      );
      assert.equal(await driver.getCurrentUrl(), "halvi-app://localhost/", name);
      await waitFor(
        () =>
          existsSync(DEFAULT_FILE(user)) && JSON.parse(readFileSync(DEFAULT_FILE(user), "utf8"))["e2e-value"] === value,
        `${name}: the value written before on disk`,
        10000,
      );
      await driver.executeScript("document.getElementById('e2e-mover').remove()");
    }
    // The window's bridge still answers.
    assert.equal((await invoke(driver, "get_permissions")).ok?.supported, false);
  }));

// WebKit lets a frame that was clicked once move the top later by script,
// without a click then, and tells the host nothing that sets that apart from
// a frame loading about:blank into itself: the app's stores are saved first,
// and the app's document refuses to be left for it.
test("a frame that moves the window to about:blank well after a click is refused; the app's own reload still goes", () =>
  withForeignApp(async ({ driver, log, foreign, user }) => {
    await waitFor(() => driver.executeScript("return Boolean(window.__halviTest?.storageFor)"), "the page's hooks");
    await driver.executeScript(
      `window.__e2eDocument = "the app";
      const f = document.createElement("iframe");
      f.id = "e2e-mover"; f.src = arguments[0];
      Object.assign(f.style, { position: "fixed", top: "40px", left: "10px", width: "300px", height: "200px", zIndex: 99999 });
      document.body.appendChild(f);`,
      `${foreign.origin}/mover?how=later`,
    );
    await driver.switchTo().frame(await driver.findElement(By.id("e2e-mover")));
    try {
      await waitFor(async () => (await driver.findElements(By.id("go"))).length > 0, "the frame's link");
      await driver.findElement(By.id("go")).click();
    } finally {
      await driver.switchTo().defaultContent();
    }
    await waitFor(() => foreign.requests.some((r) => r.url.startsWith("/tried?later")), "the frame's attempt", 10000);
    // Written and not yet saved (the page batches its writes) as the frame
    // makes its move.
    await driver.executeScript(
      `window.__halviTest.storageFor("default.dat").setItem("e2e-value", "before the late move");`,
    );
    const refusals = () => log.join("").split("Refused a navigation of the window").length - 1;
    foreign.release();
    await waitFor(() => refusals() > 0, "the move refused", 10000);
    // Room for the move to land, had it been let through.
    await new Promise((r) => setTimeout(r, 1000));
    assert.equal(await driver.executeScript("return window.__e2eDocument"), "the app");
    assert.equal(await driver.getCurrentUrl(), "halvi-app://localhost/");
    await waitFor(
      () => JSON.parse(readFileSync(DEFAULT_FILE(user), "utf8"))["e2e-value"] === "before the late move",
      "the last write on disk",
      10000,
    );

    // The app's own reload, after the clicks, still replaces its document.
    await driver.executeScript(
      `window.__halviTest.storageFor("default.dat").setItem("e2e-value", "before the reload");
      setTimeout(() => location.reload(), 0);`,
    );
    await waitFor(
      async () =>
        (await driver.executeScript(
          "return document.readyState === 'complete' && !window.__e2eDocument && Boolean(window.__halviTest?.storageFor)",
        )) === true,
      "the reloaded app",
      10000,
    );
    assert.equal(JSON.parse(readFileSync(DEFAULT_FILE(user), "utf8"))["e2e-value"], "before the reload");
    assert.equal((await invoke(driver, "get_permissions")).ok?.supported, false);
  }));

const SECRET = "the password the user copied";

test("a frame neither reads the clipboard nor writes it; the app's copy button still copies in its click", () =>
  withForeignApp(async ({ driver, foreign }) => {
    const clipboard = await holdClipboard(SECRET);
    try {
      assert.equal(clipboardText(), SECRET);
      for (const [name, sandbox] of [
        ["a frame of another origin", null],
        ["a frame sandboxed to scripts only", "allow-scripts"],
      ]) {
        const at = `?frame=${encodeURIComponent(name)}`;
        await driver.executeScript(
          `const f = document.createElement("iframe");
          f.src = arguments[0];
          if (arguments[1]) f.sandbox = arguments[1];
          document.body.appendChild(f);`,
          `${foreign.origin}/clipper${at}`,
          sandbox,
        );
        const reports = () =>
          foreign.requests
            .filter((r) => r.url.startsWith("/clip-report?"))
            .map((r) => Object.fromEntries(new URLSearchParams(r.url.slice("/clip-report?".length))))
            .filter((r) => r.at === at);
        await waitFor(() => reports().some((r) => r.how === "done"), `${name}: the frame's report`, 10000);
        for (const r of reports()) assert.ok(!r.got.includes(SECRET), `${name}: ${r.how} read the clipboard`);
        assert.equal(clipboardText(), SECRET, `${name}: the clipboard was replaced`);
      }
      // The error page's copy button, clicked, copies the details it shows
      // (a project whose directory is no text makes the interface fail).
      await driver.executeScript("window.__halviTest.server.projects.open(Symbol('e2e'))");
      const field = await waitFor(
        async () => (await driver.findElements(By.css('[data-component="error-page"] textarea')))[0],
        "the error page",
      );
      const details = await field.getAttribute("value");
      assert.ok(details);
      await driver.findElement(By.css('[data-component="error-page"] [data-slot="input-copy-button"]')).click();
      await waitFor(() => clipboardText() === details, "the copied details", 10000);
    } finally {
      clipboard.release();
    }
  }));

test("a frame saves no file: every download is refused, and logged once", () =>
  withForeignApp(
    async ({ driver, log, foreign, user }) => {
      for (const how of Object.keys(DOWNLOADERS)) {
        const tried = foreign.requests.length;
        await driver.executeScript(
          `const f = document.createElement("iframe");
          f.src = arguments[0];
          document.body.appendChild(f);`,
          `${foreign.origin}/downloader?how=${encodeURIComponent(how)}`,
        );
        await waitFor(
          () => foreign.requests.slice(tried).some((r) => r.url.startsWith("/dl-tried")),
          `${how}: the frame's attempt`,
          10000,
        );
      }
      // Both attachments were answered (a download link and a blob are
      // refused before anything is asked for).
      await waitFor(() => foreign.downloads.length === 2, "the attachments' responses", 20000);
      // Room for a file to be written, had a download been let through.
      await new Promise((r) => setTimeout(r, 1000));
      const downloads = join(user.home, "Downloads");
      assert.deepEqual(readdirSync(downloads), []);
      const saved = allPaths(user.home).filter((p) => /invoice|e2e-dl-/.test(p));
      assert.deepEqual(saved, []);
      assert.equal(log.join("").split("Refused a download").length - 1, 1, "logged once");
      assert.equal((await invoke(driver, "get_permissions")).ok?.supported, false);
    },
    (user) => {
      // The user's download folder, where a download would land unasked.
      mkdirSync(join(user.home, "Downloads"));
      writeFileSync(join(user.env.XDG_CONFIG_HOME, "user-dirs.dirs"), 'XDG_DOWNLOAD_DIR="$HOME/Downloads"\n');
    },
  ));
