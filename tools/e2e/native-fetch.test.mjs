// The native fetch as the page calls it, against a small local server.
import { test } from "node:test";
import assert from "node:assert/strict";
import { withHost, withHttpServer } from "./harness.mjs";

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
