import { describe, expect, it } from "vitest";
import { createOstrapodClient } from "./client";
import { RequestEngine, type CallResult } from "./engine";
import { OPERATIONS, type OperationName } from "./operations";

const BASE = "http://sidecar.test";

function recorder(answer: () => Response = () => Response.json({})) {
  const sent: Request[] = [];
  const fetch = async (request: Request) => {
    sent.push(request);
    return answer();
  };
  return { sent, fetch };
}

async function send(name: OperationName, params: Record<string, unknown>) {
  const r = recorder();
  const engine = new RequestEngine({ baseUrl: BASE + "/", fetch: r.fetch });
  await engine.call(OPERATIONS[name], params);
  const request = r.sent[0]!;
  const url = new URL(request.url);
  return { request, path: request.url.slice(BASE.length).split("?")[0], query: url.search, body: await request.text() };
}

describe("request building", () => {
  it.each<[string, OperationName, Record<string, unknown>, { path?: string; query?: string; body?: string }]>([
    [
      "placeholder of a blank, a slash and é",
      "session.get",
      { sessionID: "a b/é" },
      { path: "/session/a%20b%2F%C3%A9", body: "" },
    ],
    [
      "list and record query forms",
      "experimental.session.list",
      { roots: [true, false], search: { a: "x y", b: 2 } },
      { query: "?roots=true&roots=false&search[a]=x%20y&search[b]=2" },
    ],
    [
      "null and absent fields skipped",
      "session.list",
      { roots: null, search: undefined, limit: 5 },
      { query: "?limit=5" },
    ],
    [
      "dates in ISO form",
      "session.list",
      { start: new Date(Date.UTC(2024, 0, 2, 3, 4, 5)) },
      { query: "?start=2024-01-02T03%3A04%3A05.000Z" },
    ],
    [
      "scope fields on ordinary rows",
      "file.list",
      { path: "", directory: "/tmp/p", workspace: "w" },
      { query: "?path=&directory=%2Ftmp%2Fp&workspace=w" },
    ],
    [
      "no scope fields on global rows",
      "global.config.get",
      { directory: "/tmp/p", workspace: "w" },
      { path: "/global/config", query: "" },
    ],
    [
      "named body members",
      "session.create",
      { title: "T", parentID: "ses_1", directory: "/d" },
      { body: '{"title":"T","parentID":"ses_1"}', query: "?directory=%2Fd" },
    ],
    ["whole-body rows", "global.config.update", { config: { model: "m", n: 10n } }, { body: '{"model":"m","n":"10"}' }],
    [
      "prefixes route to their slot",
      "session.abort",
      { $path_sessionID: "s1", $query_extra: "q", $body_note: "b" },
      { path: "/session/s1/abort", query: "?extra=q", body: '{"note":"b"}' },
    ],
    [
      "unknown fields go nowhere",
      "session.abort",
      { sessionID: "s", bogus: 1 },
      { path: "/session/s/abort", query: "", body: "" },
    ],
  ])("%s", async (_label, name, params, expected) => {
    const got = await send(name, params);
    if (expected.path !== undefined) expect(got.path).toBe(expected.path);
    if (expected.query !== undefined) expect(got.query).toBe(expected.query);
    if (expected.body !== undefined) expect(got.body).toBe(expected.body);
  });

  it("percent-encodes every byte but letters, digits and - _ . ! ~ * ' ( ), a lone surrogate as U+FFFD", async () => {
    const got = await send("session.get", { sessionID: "Az09-_.!~*'() /?#%&=+\u{1F600}\uD800x" });
    expect(got.path).toBe("/session/Az09-_.!~*'()%20%2F%3F%23%25%26%3D%2B%F0%9F%98%80%EF%BF%BDx");
  });

  it("fills a path from its row's pieces: an unfilled placeholder stays, a missing leading slash is added", async () => {
    const r = recorder();
    const engine = new RequestEngine({ baseUrl: BASE, fetch: r.fetch });
    const row = { method: "GET", path: "x/{a}/{b}" } as const;
    await engine.call(row, { a: "1" });
    await engine.call(row, { a: "", b: 2 });
    expect(r.sent.map((q) => q.url)).toEqual([`${BASE}/x/1/%7Bb%7D`, `${BASE}/x//2`]);
  });

  it("sends $headers_ fields as headers, and a call's headers on that call alone", async () => {
    const r = recorder();
    const client = createOstrapodClient({ baseUrl: BASE, fetch: r.fetch, headers: { "x-a": "1" } });
    await client.path.get({}, { headers: { "x-a": "2", "x-c": "3" } });
    await client.path.get();
    await client.session.create({ title: "t", $headers_x_d: "4" });
    await client.path.get({}, { headers: { "x-c": "5" } });
    const seen = r.sent.map((q) => [q.headers.get("x-a"), q.headers.get("x-c"), q.headers.get("x_d")]);
    expect(seen).toEqual([
      ["2", "3", null],
      ["1", null, null],
      ["1", null, "4"],
      ["1", "5", null],
    ]);
    expect(r.sent[2]!.headers.get("content-type")).toBe("application/json");
  });

  it("keeps a Content-Type of the engine's headers on a request with a body, and sends none without one", async () => {
    const r = recorder();
    const client = createOstrapodClient({ baseUrl: BASE, fetch: r.fetch, headers: { "Content-Type": "text/plain" } });
    await client.session.create({ title: "t" });
    await client.session.abort({ sessionID: "s" });
    await client.session.create({ title: "t", $headers_x: "1" });
    await client.session.abort({ sessionID: "s", $headers_x: "1" });
    expect(r.sent.map((q) => q.headers.get("content-type"))).toEqual(["text/plain", null, "text/plain", null]);
  });

  it("sends through a fetch's direct send what its Request would carry, and refuses as the Request would", async () => {
    const lanes: string[] = [];
    const fetch = Object.assign(
      async (request: Request) => {
        lanes.push("request " + request.url);
        return Response.json({});
      },
      {
        direct: async (url: string, init: RequestInit) => {
          const request = new Request(url, init);
          lanes.push(`direct ${url} ${request.method} ${request.headers.get("x-a")} ${await request.text()}`);
          return Response.json({ a: 1 });
        },
      },
    );
    const client = createOstrapodClient({ baseUrl: BASE, fetch, headers: { "x-a": "1" } });
    const result = await client.session.create({ title: "t" });
    expect(result.data).toEqual({ a: 1 });
    expect(result.request!.method).toBe("POST");
    expect(await result.request!.text()).toBe('{"title":"t"}');
    // $headers_ fields go as a Request.
    await client.path.get({ $headers_x: "1" });
    expect(lanes).toEqual([`direct ${BASE}/session POST 1 {"title":"t"}`, `request ${BASE}/path`]);
    // A base URL the Request constructor may refuse goes as a Request, to be refused (or not) as before.
    for (const baseUrl of ["not a url", "http://user:pw@sidecar.test"])
      await createOstrapodClient({ baseUrl, fetch })
        .path.get()
        .catch(() => lanes.push("refused"));
    expect(lanes).toHaveLength(4);
    expect(lanes.slice(2).filter((lane) => lane.startsWith("direct"))).toEqual([]);
  });

  it("refuses a list or record nested in a query field", async () => {
    const engine = new RequestEngine({ baseUrl: BASE, fetch: recorder().fetch });
    await expect(engine.call(OPERATIONS["session.list"], { search: [["a"]] })).rejects.toThrow(/nests/);
    await expect(engine.call(OPERATIONS["session.list"], { search: { a: { b: 1 } } })).rejects.toThrow(/nests/);
  });

  it("sets Content-Type only with a body, and merges headers", async () => {
    const r = recorder();
    const client = createOstrapodClient({
      baseUrl: BASE,
      fetch: r.fetch,
      headers: { "x-a": "1", "x-b": "2", "x-list": ["p", "q"] },
    });
    await client.session.create({ title: "t" }, { headers: { "x-b": null, "x-obj": { k: 1 } } });
    await client.session.abort({ sessionID: "s" });
    const [post, bare] = r.sent;
    expect(post!.headers.get("content-type")).toBe("application/json");
    expect(post!.headers.get("x-a")).toBe("1");
    expect(post!.headers.has("x-b")).toBe(false);
    expect(post!.headers.get("x-list")).toBe("p, q");
    expect(post!.headers.get("x-obj")).toBe('{"k":1}');
    expect(post!.redirect).toBe("follow");
    expect(bare!.headers.has("content-type")).toBe(false);
    expect(bare!.method).toBe("POST");
  });

  it("sends the directory header as is when printable ASCII without %, else percent-encoded", async () => {
    const r = recorder();
    for (const directory of ["/tmp/project", "/tmp/é", "/tmp/a\u0007b", "/tmp/a%20b"])
      await createOstrapodClient({ baseUrl: BASE, fetch: r.fetch, directory }).path.get();
    expect(r.sent.map((q) => q.headers.get("x-ostrapod-directory"))).toEqual([
      "/tmp/project",
      "%2Ftmp%2F%C3%A9",
      "%2Ftmp%2Fa%07b",
      // Decoded by the server, an unencoded "%20" would name another folder.
      "%2Ftmp%2Fa%2520b",
    ]);
    expect(r.sent[0]!.headers.has("x-ostrapod-workspace")).toBe(false);
  });

  it("lets a per-call client replace the engine", async () => {
    const a = recorder();
    const b = recorder();
    const client = createOstrapodClient({ baseUrl: BASE, fetch: a.fetch });
    const other = createOstrapodClient({ baseUrl: "http://other.test", fetch: b.fetch });
    await client.path.get({}, { client: other.engine });
    expect(a.sent).toHaveLength(0);
    expect(b.sent[0]!.url).toBe("http://other.test/path");
  });
});

describe("response parsing", () => {
  const bytes = new Uint8Array([1, 2, 3]);
  it.each<[string, () => Response, (r: CallResult) => void | Promise<void>]>([
    ["JSON", () => Response.json({ a: 1 }), (r) => expect(r.data).toEqual({ a: 1 })],
    [
      "+json",
      () => new Response('{"b":2}', { headers: { "Content-Type": "application/problem+json" } }),
      (r) => expect(r.data).toEqual({ b: 2 }),
    ],
    ["text", () => new Response("hi", { headers: { "Content-Type": "text/plain" } }), (r) => expect(r.data).toBe("hi")],
    [
      "binary",
      () => new Response(bytes, { headers: { "Content-Type": "image/png" } }),
      async (r) => {
        expect(r.data).toBeInstanceOf(Blob);
        expect(new Uint8Array(await (r.data as Blob).arrayBuffer())).toEqual(bytes);
      },
    ],
    [
      "no type: a byte stream",
      () => {
        const x = new Response(bytes);
        x.headers.delete("Content-Type");
        return x;
      },
      (r) => expect(r.data).toBeInstanceOf(ReadableStream),
    ],
    ["204", () => new Response(null, { status: 204 }), (r) => expect(r.data).toEqual({})],
    [
      "Content-Length 0",
      () => new Response("", { headers: { "Content-Type": "application/json", "Content-Length": "0" } }),
      (r) => expect(r.data).toEqual({}),
    ],
    [
      "empty JSON text",
      () => new Response("", { headers: { "Content-Type": "application/json" } }),
      (r) => expect(r.data).toEqual({}),
    ],
    [
      "plain-text error body",
      () => new Response("Not Found", { status: 404 }),
      (r) => {
        expect(r.error).toBe("Not Found");
        expect(r.response?.status).toBe(404);
      },
    ],
    [
      "JSON error body",
      () => Response.json({ name: "NotFoundError", data: { message: "x" } }, { status: 404 }),
      (r) => expect(r.error).toEqual({ name: "NotFoundError", data: { message: "x" } }),
    ],
    [
      "malformed JSON on success",
      () => new Response("{", { headers: { "Content-Type": "application/json" } }),
      (r) => expect(r.error).toBeInstanceOf(SyntaxError),
    ],
  ])("%s", async (_label, answer, check) => {
    const client = createOstrapodClient({ baseUrl: BASE, fetch: recorder(answer).fetch });
    await check((await client.path.get()) as CallResult);
  });

  it("hands network failures over as the error, or throws them with throwOnError", async () => {
    const failure = new TypeError("Failed to fetch");
    const fetch = async () => {
      throw failure;
    };
    const result = await createOstrapodClient({ baseUrl: BASE, fetch }).path.get();
    expect(result.error).toBe(failure);
    expect(result.request).toBeInstanceOf(Request);
    expect(result.response).toBeUndefined();
    await expect(createOstrapodClient({ baseUrl: BASE, fetch, throwOnError: true }).path.get()).rejects.toBe(failure);
  });

  it("throwOnError rejects with the error value; the data style resolves to data alone", async () => {
    const failing = recorder(() => Response.json({ name: "APIError", data: {} }, { status: 500 }));
    await expect(
      createOstrapodClient({ baseUrl: BASE, fetch: failing.fetch, throwOnError: true }).path.get(),
    ).rejects.toEqual({
      name: "APIError",
      data: {},
    });
    const ok = createOstrapodClient({ baseUrl: BASE, fetch: recorder(() => Response.json({ home: "/h" })).fetch });
    expect(await ok.path.get({}, { responseStyle: "data" })).toEqual({ home: "/h" });
    const bad = createOstrapodClient({ baseUrl: BASE, fetch: failing.fetch, responseStyle: "data" });
    expect(await bad.path.get()).toBeUndefined();
  });

  it("honours a fixed parseAs", async () => {
    const client = createOstrapodClient({
      baseUrl: BASE,
      fetch: recorder(() => Response.json({ a: 1 })).fetch,
      parseAs: "text",
    });
    expect((await client.path.get()).data).toBe('{"a":1}');
  });
});

describe("client tree", () => {
  it("offers every operation of the table at its dotted name, groups made once", () => {
    const client = createOstrapodClient({ baseUrl: BASE });
    for (const name of Object.keys(OPERATIONS)) {
      const fn = name.split(".").reduce<any>((node, part) => node?.[part], client);
      expect(typeof fn, name).toBe("function");
    }
    expect(client.global.config).toBe(client.global.config);
    expect(client.tts.mimo).toBe(client.tts.mimo);
    expect(Object.keys(OPERATIONS)).toHaveLength(137);
  });
});
