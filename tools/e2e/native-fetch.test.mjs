// The native fetch as the page calls it, against a small local server.
import { test } from "node:test";
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { waitFor, withHost, withHttpServer } from "./harness.mjs";

// The host's fetch as the page calls it, byte for byte.
async function hostFetch(driver, clientConfig) {
  return driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     const ipc = window.__HALVI_IPC__;
     (async () => {
       const rid = await ipc.invoke("plugin:http|fetch", { clientConfig: arguments[0] });
       const meta = await ipc.invoke("plugin:http|fetch_send", { rid });
       // What the page's Response makes of the head: it throws on anything but byte strings.
       const headers = Object.fromEntries(new Response(null, { headers: meta.headers }).headers);
       let body = "";
       for (let chunk; (chunk = await ipc.invoke("plugin:http|fetch_read_body", { rid: meta.rid })) !== null;) body += atob(chunk);
       return { status: meta.status, redirected: meta.redirected, url: meta.url, headers, body };
     })().then((ok) => done({ ok }), (err) => done({ err: String(err) }));`,
    clientConfig,
  );
}

test("the native fetch carries any header bytes, follows redirects as fetch does and refuses line breaks", async () => {
  const utf8Name = Buffer.from('attachment; filename="résumé 日本.pdf"', "utf8");
  const rows = {
    ascii: Buffer.from("attachment; filename=a.pdf"),
    latin1: Buffer.from([0x63, 0x61, 0x66, 0xe9]),
    utf8: utf8Name,
  };
  const handler = (req, res) => {
    const path = new URL(req.url, "http://x").pathname;
    if (path.startsWith("/bytes/")) {
      // Written by hand: the server's own header writer re-encodes text.
      const head = Buffer.from("HTTP/1.1 200 OK\r\ncontent-length: 2\r\nconnection: close\r\ncontent-disposition: ");
      return req.socket.end(Buffer.concat([head, rows[path.slice(7)], Buffer.from("\r\n\r\nok")]));
    }
    if (path.startsWith("/status/")) return res.writeHead(Number(path.slice(8)), { location: "/seen" }).end();
    let body = "";
    req.on("data", (d) => (body += d));
    req.on("end", () =>
      res.writeHead(200, { "x-method": req.method, "x-type": req.headers["content-type"] ?? "-" }).end(body),
    );
  };
  await withHttpServer(handler, (url) =>
    withHost(async ({ driver }) => {
      for (const [row, bytes] of Object.entries(rows)) {
        const got = await hostFetch(driver, {
          method: "GET",
          url: `${url}/bytes/${row}`,
          headers: [],
          data: null,
          redirect: "follow",
        });
        assert.ok(got.ok, `${row}: ${got.err}`);
        assert.deepEqual(Buffer.from(got.ok.headers["content-disposition"], "latin1"), bytes, row);
      }
      for (const [status, method] of [
        [301, "GET"],
        [302, "GET"],
        [303, "GET"],
        [307, "POST"],
        [308, "POST"],
      ]) {
        const got = await hostFetch(driver, {
          method: "POST",
          url: `${url}/status/${status}`,
          headers: [["content-type", "text/plain"]],
          data: btoa("payload"),
          redirect: "follow",
        });
        assert.ok(got.ok, `${status}: ${got.err}`);
        const kept = method === "POST";
        assert.deepEqual(
          [
            got.ok.status,
            got.ok.redirected,
            got.ok.url,
            got.ok.headers["x-method"],
            got.ok.headers["x-type"],
            got.ok.body,
          ],
          [200, true, `${url}/seen`, method, kept ? "text/plain" : "-", kept ? "payload" : ""],
          String(status),
        );
      }
      const refused = await hostFetch(driver, {
        method: "GET",
        url: `${url}/seen`,
        headers: [["x-a", "1\r\nx-b: 2"]],
        data: null,
        redirect: "follow",
      });
      assert.equal(refused.err, "Failed to build the request: the value of header `x-a` contains CR, LF or NUL");
    }),
  );
});

// An event stream through the page's platform.fetch, sent in pieces: bytes
// that are no UTF-8 text and one event of 5 MB arrive as they were sent.
test("platform.fetch reads a stream with invalid UTF-8 and a 5 MB event byte for byte", async () => {
  const pieces = [
    Buffer.from("data: caf\xc3\n\n", "latin1"),
    Buffer.from([0x64, 0x61, 0x74, 0x61, 0x3a, 0x20, 0xff, 0xfe, 0xed, 0xa0, 0x80, 0xc0, 0x80, 0x0a, 0x0a]),
    Buffer.concat([Buffer.from("data: "), Buffer.alloc(5_000_000, "abcdefghij"), Buffer.from("\n\n")]),
    Buffer.from("data: \xe2\x82", "latin1"),
    Buffer.from("\xac split\n\n", "latin1"),
  ];
  const sent = Buffer.concat(pieces);
  const handler = async (req, res) => {
    res.writeHead(200, { "content-type": "text/event-stream" });
    for (const piece of pieces) {
      res.write(piece);
      await new Promise((r) => setTimeout(r, 50));
    }
    res.end();
  };
  await withHttpServer(handler, (url) =>
    withHost(async ({ driver }) => {
      await waitFor(() => driver.executeScript("return Boolean(window.__halviTest?.platform)"), "the page's hooks");
      const got = await driver.executeAsyncScript(
        `const done = arguments[arguments.length - 1];
        (async () => {
          const response = await window.__halviTest.platform.fetch(arguments[0]);
          const reader = response.body.getReader();
          const parts = [];
          for (let r; !(r = await reader.read()).done;) parts.push(r.value);
          const all = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
          parts.reduce((at, p) => (all.set(p, at), at + p.length), 0);
          const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", all));
          const hex = (bytes) => Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
          return { length: all.length, sha256: hex(digest), head: hex(all.subarray(0, 40)), tail: hex(all.subarray(-24)) };
        })().then(done, (e) => done({ err: String(e) }));`,
        `${url}/events`,
      );
      assert.equal(got.err, undefined);
      assert.equal(got.head, sent.subarray(0, 40).toString("hex"));
      assert.equal(got.tail, sent.subarray(-24).toString("hex"));
      assert.equal(got.length, sent.length);
      assert.equal(got.sha256, createHash("sha256").update(sent).digest("hex"));
    }),
  );
});
