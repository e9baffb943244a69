// The webview as the desktop sees it: files dragged in from another program,
// and a server that asks for a password.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { withHost, withHttpServer, waitFor } from "./harness.mjs";
import { mainWindowId, xdotool } from "./window-input.mjs";

const FIXTURES = new URL("./fixtures/", import.meta.url).pathname;

test("a file dragged in from another program reaches the page as a drop", async () => {
  await withHost(async ({ driver }, user) => {
    const file = join(user.home, "dropped notes.txt");
    writeFileSync(file, "dragged in\n");
    await driver.executeScript(`
      window.__drops = [];
      document.addEventListener("dragover", (e) => e.preventDefault(), true);
      document.addEventListener("drop", (e) => {
        e.preventDefault();
        window.__drops.push([...e.dataTransfer.types]);
      }, true);`);
    const id = await mainWindowId();
    xdotool("windowmove", "--sync", id, "300", "200");
    const source = spawn(join(FIXTURES, "drag-source.py"), [`file://${encodeURI(file)}`], {
      stdio: ["ignore", "pipe", "inherit"],
    });
    try {
      await new Promise((resolve, reject) => {
        source.stdout.on("data", (d) => String(d).includes("ready") && resolve());
        source.once("exit", () => reject(new Error("the drag source ended early")));
      });
      xdotool("mousemove", "--sync", "60", "60");
      xdotool("mousedown", "1");
      for (const [x, y] of [
        [70, 70],
        [120, 120],
        [300, 300],
        [500, 450],
        [600, 500],
      ]) {
        xdotool("mousemove", "--sync", String(x), String(y));
        await new Promise((r) => setTimeout(r, 100));
      }
      xdotool("mouseup", "1");
      const drops = await waitFor(
        async () => {
          const d = await driver.executeScript("return window.__drops");
          return d.length ? d : null;
        },
        "the drop",
        10000,
      );
      // The drop reaches the page as an ordinary event, carrying the dragged URIs.
      assert.equal(drops.length, 1);
      assert.ok(drops[0].includes("text/uri-list"), JSON.stringify(drops));
    } finally {
      source.kill("SIGTERM");
    }
  });
});

test("a server asking for a password answers the page with its 401, no login dialog", async () => {
  const handler = (req, res) => {
    const cors = {
      "access-control-allow-origin": req.headers.origin ?? "*",
      "access-control-allow-credentials": "true",
      "access-control-allow-headers": "authorization",
    };
    if (req.method === "OPTIONS") return res.writeHead(204, cors).end();
    res.writeHead(401, { ...cors, "www-authenticate": 'Basic realm="halvi"' }).end("wrong password");
  };
  await withHttpServer(handler, (url) =>
    withHost(async ({ driver }) => {
      for (const init of [
        { credentials: "include" },
        { credentials: "include", headers: { authorization: `Basic ${btoa("halvi:wrong")}` } },
      ]) {
        const status = await driver.executeAsyncScript(
          `const done = arguments[arguments.length - 1];
           const timer = setTimeout(() => done("no answer"), 8000);
           fetch(arguments[0], arguments[1]).then((r) => done(r.status), (e) => done(String(e))).finally(() => clearTimeout(timer));`,
          `${url}/private`,
          init,
        );
        assert.equal(status, 401, JSON.stringify(init));
      }
    }),
  );
});
