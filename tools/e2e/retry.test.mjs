// The transient failures of the host's own fetch, as the real host words them,
// are tried again: a server that drops the first two connections is read on
// the third attempt.
import { test } from "node:test";
import assert from "node:assert/strict";
import { createServer } from "node:net";
import { makeHome } from "./harness.mjs";
import { oneStart } from "./app-life.mjs";

test("retry reads a server through the host's fetch that drops its first two connections", async () => {
  let connections = 0;
  const server = createServer((socket) => {
    connections++;
    if (connections <= 2) return socket.destroy();
    socket.once("data", () =>
      socket.end("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"),
    );
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const url = `http://127.0.0.1:${server.address().port}/global/health`;
  const user = makeHome();
  try {
    const result = await oneStart(user, {}, ({ driver }) =>
      driver.executeAsyncScript(
        `const done = arguments[1];
         const t = window.__halviTest;
         const failures = [];
         t.retry(
           () => t.platform.fetch(arguments[0]).then((r) => r.text()),
           { retryIf: (e) => (failures.push(String(e?.message ?? e)), t.isTransientError(e)), delay: 50 },
         ).then((text) => done({ text, failures }), (e) => done({ error: String(e?.message ?? e), failures }));`,
        url,
      ),
    );
    assert.equal(result.error, undefined, `gave up: ${result.error}; failures: ${result.failures}`);
    assert.equal(result.text, "ok");
    assert.equal(result.failures.length, 2, `failures: ${result.failures}`);
    assert.equal(connections, 3);
  } finally {
    server.close();
    user.cleanup();
  }
});
