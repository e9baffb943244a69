import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeHost, type FakeHost } from "../testing/fake-host";
import { readEventStream } from "../../sdk/sse";
import { nativeFetch } from "./http";

type Chunk = string | Uint8Array | null;

let host: FakeHost;
let chunks: (Chunk | Promise<Chunk>)[];
let bodyReads: string[];

// Where the host's head says the body is read; the stand-in for the IPC
// scheme answers each GET with the next chunk, as the host does.
const BODY = "halvi-ipc://localhost/body/0123456789abcdef";

beforeEach(() => {
  host = installFakeHost();
  chunks = [];
  bodyReads = [];
  vi.stubGlobal("fetch", async (url: string) => {
    if (url !== BODY) throw new TypeError(`unexpected fetch of ${url}`);
    bodyReads.push(url);
    try {
      const chunk = await (chunks.length ? chunks.shift()! : new Promise<Chunk>(() => {}));
      if (chunk === null) return new Response(null, { status: 204 });
      const bytes = typeof chunk === "string" ? new TextEncoder().encode(chunk) : chunk;
      return new Response(bytes as Uint8Array<ArrayBuffer>, { status: 200 });
    } catch (err) {
      return new Response(JSON.stringify({ err }), { status: 502 });
    }
  });
  host.on("plugin:http|fetch", () => 7);
  host.on("plugin:http|fetch_send", () => ({
    status: 200,
    statusText: "OK",
    url: "https://example.com/final",
    headers: [["content-type", "text/plain"]],
    rid: 8,
    body: BODY,
  }));
  host.on("plugin:http|fetch_cancel", () => null);
  host.on("plugin:http|fetch_cancel_body", () => null);
});

afterEach(() => {
  vi.unstubAllGlobals();
});

describe("fetch over the native HTTP plugin", () => {
  it("sends the request and reads the whole body", async () => {
    chunks = ["hel", "lo", null];
    const response = await nativeFetch("https://example.com/api", {
      method: "POST",
      headers: { "x-token": "t" },
      body: "hi",
      redirect: "manual",
    });
    expect(await response.text()).toBe("hello");
    expect(response.status).toBe(200);
    expect(response.url).toBe("https://example.com/final");
    expect(response.headers.get("content-type")).toBe("text/plain");
    const [{ clientConfig }] = host.callsOf("plugin:http|fetch") as [{ clientConfig: any }];
    expect(clientConfig).toMatchObject({
      method: "POST",
      url: "https://example.com/api",
      data: btoa("hi"),
      redirect: "manual",
    });
    expect(clientConfig.headers).toContainEqual(["x-token", "t"]);
    expect(host.callsOf("plugin:http|fetch_send")).toEqual([{ rid: 7 }]);
    expect(bodyReads).toEqual([BODY, BODY, BODY]);
    expect(host.names()).not.toContain("plugin:http|fetch_cancel_body");
  });

  it.each([
    ["POST", ""],
    ["PUT", ""],
    ["PATCH", ""],
    ["DELETE", null],
    ["GET", null],
  ])("a body-less %s is sent with data %j", async (method, data) => {
    chunks = [null];
    await nativeFetch("https://example.com/api", { method });
    const [{ clientConfig }] = host.callsOf("plugin:http|fetch") as [{ clientConfig: any }];
    expect(clientConfig.data).toBe(data);
  });

  it("streams an endless body chunk by chunk and cancels it on the host", async () => {
    chunks = ["data: 1\n\n"];
    const response = await nativeFetch(new Request("http://127.0.0.1:4096/global/event"));
    const reader = response.body!.getReader();
    const first = await reader.read();
    expect(new TextDecoder().decode(first.value)).toBe("data: 1\n\n");
    expect(host.callsOf("plugin:http|fetch")[0]!.clientConfig).toMatchObject({
      method: "GET",
      data: null,
      redirect: "follow",
    });
    await reader.cancel();
    expect(host.callsOf("plugin:http|fetch_cancel_body")).toEqual([{ rid: 8 }]);
  });

  it("an abort while waiting for the response cancels the request", async () => {
    host.on("plugin:http|fetch_send", () => new Promise(() => {}));
    const controller = new AbortController();
    const pending = nativeFetch("https://example.com/", { signal: controller.signal });
    await expect.poll(() => host.names()).toContain("plugin:http|fetch_send");
    controller.abort();
    await expect(pending).rejects.toMatchObject({ name: "AbortError" });
    expect(host.callsOf("plugin:http|fetch_cancel")).toEqual([{ rid: 7 }]);
  });

  it("an abort while reading the body errors the stream and cancels the body", async () => {
    const controller = new AbortController();
    const response = await nativeFetch("https://example.com/", { signal: controller.signal });
    const reader = response.body!.getReader();
    const read = reader.read();
    controller.abort();
    await expect(read).rejects.toMatchObject({ name: "AbortError" });
    expect(host.callsOf("plugin:http|fetch_cancel_body")).toEqual([{ rid: 8 }]);
  });

  it("an already aborted signal sends nothing", async () => {
    await expect(nativeFetch("https://example.com/", { signal: AbortSignal.abort() })).rejects.toMatchObject({
      name: "AbortError",
    });
    expect(host.calls).toEqual([]);
  });

  it("a host failure rejects as a network error with the host's text", async () => {
    host.fail("plugin:http|fetch_send", "Failed to connect: connection refused");
    const failure = nativeFetch("http://127.0.0.1:1/");
    await expect(failure).rejects.toBeInstanceOf(TypeError);
    await expect(failure).rejects.toThrow("Failed to connect: connection refused");
  });

  it("a body read failure errors the stream", async () => {
    chunks = [Promise.reject("Failed to read body: reset")];
    const response = await nativeFetch("https://example.com/");
    await expect(response.text()).rejects.toThrow("Failed to read body: reset");
  });

  // Bytes that are no UTF-8 text, and an event larger than any chunk, arrive
  // as they were sent, in order.
  it.each([
    ["invalid UTF-8", [Uint8Array.from([0x64, 0xff, 0xfe, 0xc3]), Uint8Array.from([0x28, 0x80, 0x0a])]],
    ["a 5 MB event over three chunks", [0, 1, 2].map((i) => new Uint8Array(5_000_000 / 3 + i).fill(0x61 + i))],
  ])("a body of %s is read back byte for byte", async (_, parts) => {
    chunks = [...parts, null];
    const got = new Uint8Array(await (await nativeFetch("https://example.com/")).arrayBuffer());
    const sent = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
    parts.reduce((at, p) => (sent.set(p, at), at + p.length), 0);
    expect(got.length).toBe(sent.length);
    expect(Buffer.from(got).equals(Buffer.from(sent))).toBe(true);
    expect(bodyReads.length).toBe(parts.length + 1);
  });

  // The stream reader over this carrier reads what it reads from the same
  // bytes handed over as one plain body: invalid UTF-8, a character cut
  // between two chunks and a 5 MB event included.
  it("the event stream reads the same events over the host's chunks as over a plain body", async () => {
    const enc = (text: string) => new TextEncoder().encode(text);
    const big = "x".repeat(5_000_000);
    const parts = [
      enc('data: {"a":"caf'),
      Uint8Array.from([0xc3]),
      Uint8Array.from([0xa9, 0x22, 0x7d, 0x0a, 0x0a]),
      Uint8Array.from([0x64, 0x61, 0x74, 0x61, 0x3a, 0x20, 0xff, 0xfe, 0x0a, 0x0a]),
      enc(`data: {"big":"${big.slice(0, 2_000_000)}`),
      enc(`${big.slice(2_000_000)}"}\n\ndata: "end"\n\n`),
    ];
    const whole = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
    parts.reduce((at, p) => (whole.set(p, at), at + p.length), 0);
    const build = () => new Request("http://127.0.0.1:4096/global/event");
    const read = async (fetchFn: (r: Request) => Promise<Response>) => {
      const out: unknown[] = [];
      for await (const e of readEventStream(build, fetchFn)) {
        out.push(e);
        if (e === "end") break;
      }
      return out;
    };
    chunks = [...parts];
    const over = await read((r) => nativeFetch(r));
    const plain = await read(async () => new Response(whole, { headers: { "Content-Type": "text/event-stream" } }));
    expect(over).toEqual(plain);
    expect(over.length).toBe(4);
    expect((over[2] as { big: string }).big.length).toBe(5_000_000);
  });

  it("a body read the host refuses errors the stream with the host's text", async () => {
    vi.stubGlobal("fetch", async () => new Response('{"err":"IPC call refused: no such body"}', { status: 404 }));
    const response = await nativeFetch("https://example.com/");
    await expect(response.text()).rejects.toThrow("IPC call refused: no such body");
  });

  it("a response without a body frees the host's body at once", async () => {
    host.on("plugin:http|fetch_send", () => ({
      status: 204,
      statusText: "No Content",
      url: "https://example.com/",
      headers: [],
      rid: 9,
    }));
    const response = await nativeFetch("https://example.com/", { method: "DELETE" });
    expect(response.body).toBeNull();
    expect(host.callsOf("plugin:http|fetch_cancel_body")).toEqual([{ rid: 9 }]);
    expect(host.callsOf("plugin:http|fetch")[0]!.clientConfig.data).toBeNull();
  });

  // A byte string holds one code unit per byte, as the host sends header values.
  const byteString = (bytes: Uint8Array) => String.fromCharCode(...bytes);
  const bytesOf = (text: string) => Uint8Array.from(text, (c) => c.charCodeAt(0));

  it.each([
    ["ASCII", new TextEncoder().encode("attachment; filename=report.pdf")],
    ["one Latin-1 byte", Uint8Array.from([0x63, 0x61, 0x66, 0xe9])],
    ["a UTF-8 file name", new TextEncoder().encode('attachment; filename="résumé – 日本.pdf"')],
  ])("a response header value of %s resolves and reads back as the bytes sent", async (_, bytes) => {
    host.on("plugin:http|fetch_send", () => ({
      status: 200,
      statusText: "OK",
      url: "https://example.com/file",
      redirected: false,
      headers: [["content-disposition", byteString(bytes)]],
      rid: 8,
    }));
    const response = await nativeFetch("https://example.com/file");
    expect(bytesOf(response.headers.get("content-disposition")!)).toEqual(bytes);
  });

  it("sends request header values as byte strings", async () => {
    const value = byteString(new TextEncoder().encode("naïve"));
    await nativeFetch("https://example.com/", { headers: { "x-name": value } });
    expect(host.callsOf("plugin:http|fetch")[0]!.clientConfig.headers).toContainEqual(["x-name", value]);
  });

  it("reports whether the host followed a redirect", async () => {
    for (const redirected of [true, false]) {
      host.on("plugin:http|fetch_send", () => ({
        status: 200,
        statusText: "OK",
        url: "https://example.com/b",
        redirected,
        headers: [],
        rid: 8,
      }));
      expect((await nativeFetch("https://example.com/a")).redirected).toBe(redirected);
    }
  });
});

describe("an unread response", () => {
  afterEach(() => {
    vi.unstubAllGlobals();
    vi.resetModules();
  });

  // The webview collects the stream object of a body that a pipe still reads
  // from; a release on collection cut the event stream at each collection.
  it("is never freed by the collection of its stream, only by its reader or the host", async () => {
    const registered: object[] = [];
    vi.stubGlobal(
      "FinalizationRegistry",
      class {
        register(target: object) {
          registered.push(target);
        }
        unregister() {}
      },
    );
    vi.resetModules();
    const { nativeFetch: fetch } = await import("./http");
    chunks = ["x", null];
    const piped = (await fetch("https://example.com/")).body!.pipeThrough(new TextDecoderStream());
    expect(await new Response(piped).text()).toBe("x");
    expect(registered).toEqual([]);
    expect(host.names()).not.toContain("plugin:http|fetch_cancel_body");
  });
});
