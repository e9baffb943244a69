import { afterEach, describe, expect, it, vi } from "vitest";
import { createSdkForServer, createServerFetch, CROSS_ORIGIN, resolveSdkFetch } from "./client";

afterEach(() => vi.unstubAllGlobals());

// Stubs the webview's fetch; answers `answer` and records what was sent.
function stubWebview(answer: () => Response = () => Response.json({})) {
  const sent: Request[] = [];
  vi.stubGlobal("fetch", async (input: Request, init?: RequestInit) => {
    sent.push(init ? new Request(input, init) : input);
    return answer();
  });
  return sent;
}

function platformStub(answer: () => Response = () => Response.json({})) {
  const sent: Request[] = [];
  const fetch = async (input: RequestInfo | URL, init?: RequestInit) => {
    sent.push(new Request(input, init));
    return answer();
  };
  return { sent, fetch };
}

describe("Basic credentials", () => {
  it.each<[string, { username?: string | null; password?: string | null }, string | null]>([
    ["user name without password sends nothing", { username: "bob" }, null],
    ["password without user name authenticates as ostrapod", { password: "pw" }, "Basic " + btoa("ostrapod:pw")],
    ["both", { username: "halvi", password: "s3cret" }, "Basic aGFsdmk6czNjcmV0"],
    ["non-ASCII encoded as UTF-8", { username: "jörg", password: "пароль" }, "Basic asO2cmc60L/QsNGA0L7Qu9GM"],
  ])("%s", async (_label, record, expected) => {
    const sent = stubWebview();
    await createSdkForServer({ server: { url: "http://127.0.0.1:4096", ...record } }).global.health();
    expect(sent[0]!.headers.get("authorization")).toBe(expected);
  });
});

describe("resolveSdkFetch", () => {
  it.each<[string, boolean, "webview" | "platform"]>([
    ["http://localhost:4096", false, "webview"],
    ["http://127.0.0.1:4096", false, "webview"],
    ["http://[::1]:4096", false, "webview"],
    ["http://localhost:4096", true, "platform"],
    ["https://localhost:4096", false, "platform"],
    ["http://192.168.1.5:4096", false, "platform"],
    ["http://localhost.evil.test:4096", false, "platform"],
    ["not a url", false, "platform"],
    ["not a url", true, "platform"],
  ])("%s with loopback=%s goes through the %s", async (url, loopback, expected) => {
    const webview = stubWebview();
    const platform = platformStub();
    await resolveSdkFetch({ url }, platform.fetch, loopback)(new Request("http://127.0.0.1:1/x"));
    expect(webview.length ? "webview" : "platform").toBe(expected);
  });

  it("uses the webview's fetch when no platform fetch is given", async () => {
    const webview = stubWebview();
    await resolveSdkFetch({ url: "https://far.test" })(new Request("https://far.test/x"));
    expect(webview).toHaveLength(1);
  });

  it("stops a credentialed webview request at a redirect and sends it through the host instead", async () => {
    const webview = stubWebview(
      () => new Response(null, { status: 302, headers: { Location: "http://elsewhere.test/" } }),
    );
    const platform = platformStub(() => Response.json({ healthy: true }));
    const client = createSdkForServer({
      server: { url: "http://127.0.0.1:4096", password: "pw" },
      fetch: platform.fetch,
    });
    const result = await client.global.health();
    expect(webview[0]!.redirect).toBe("manual");
    expect(platform.sent[0]!.url).toBe("http://127.0.0.1:4096/global/health");
    expect(platform.sent[0]!.redirect).toBe("follow");
    expect(result.data).toEqual({ healthy: true });
    // With no host fetch to fall back on, the redirect fails the request.
    const bare = await createSdkForServer({ server: { url: "http://127.0.0.1:4096", password: "pw" } }).global.health();
    expect(bare.error).toBeInstanceOf(TypeError);
  });

  it("stops a credentialed Request at a redirect too, when it is handed one", async () => {
    const webview = stubWebview(
      () => new Response(null, { status: 307, headers: { Location: "http://elsewhere.test/" } }),
    );
    const platform = platformStub(() => Response.json({ ok: true }));
    const request = () =>
      new Request("http://127.0.0.1:4096/session", {
        method: "POST",
        headers: { Authorization: "Basic " + btoa("halvi:pw") },
        body: "{}",
      });
    const guarded = resolveSdkFetch({ url: "http://127.0.0.1:4096" }, platform.fetch);
    expect(await (await guarded(request())).json()).toEqual({ ok: true });
    expect(webview[0]!.redirect).toBe("manual");
    expect(platform.sent[0]!.redirect).toBe("follow");
    expect(await platform.sent[0]!.text()).toBe("{}");
    await expect(resolveSdkFetch({ url: "http://127.0.0.1:4096" })(request())).rejects.toThrow(TypeError);
  });

  it("lets a request without credentials follow redirects in the webview", async () => {
    const webview = stubWebview();
    await createSdkForServer({ server: { url: "http://127.0.0.1:4096" } }).global.health();
    await resolveSdkFetch({ url: "http://127.0.0.1:4096" })(new Request("http://127.0.0.1:4096/x"));
    expect(webview.map((r) => [r.redirect, r.headers.has("authorization")])).toEqual([
      ["follow", false],
      ["follow", false],
    ]);
  });

  it("hands back the request as the client built it, credentials and all", async () => {
    stubWebview(() => Response.json({ healthy: true }));
    const client = createSdkForServer({ server: { url: "http://127.0.0.1:4096", password: "pw" } });
    const { request } = await client.global.health();
    expect(request).toBeInstanceOf(Request);
    expect(request.url).toBe("http://127.0.0.1:4096/global/health");
    expect(request.redirect).toBe("follow");
    expect(request.headers.get("authorization")).toBe("Basic " + btoa("ostrapod:pw"));
    vi.stubGlobal("fetch", async () => {
      throw new TypeError("Load failed");
    });
    const failed = await client.path.get({ directory: "/p" });
    expect(failed.error).toBeInstanceOf(TypeError);
    expect(failed.request!.url).toBe("http://127.0.0.1:4096/path?directory=%2Fp");
  });

  it("sends a redirected request's body through the host whole", async () => {
    stubWebview(() => new Response(null, { status: 307, headers: { Location: "http://elsewhere.test/" } }));
    const platform = platformStub(() => Response.json({ id: "ses_1" }));
    const client = createSdkForServer({
      server: { url: "http://127.0.0.1:4096", password: "pw" },
      fetch: platform.fetch,
    });
    const result = await client.session.create({ title: "über" });
    expect(result.data).toEqual({ id: "ses_1" });
    expect(platform.sent[0]!.method).toBe("POST");
    expect(await platform.sent[0]!.text()).toBe('{"title":"über"}');
  });
});

describe("server fetch", () => {
  const server = { url: "http://127.0.0.1:4096", username: "halvi", password: "pw" };

  it("resolves a path against the server, with credentials and redirects refused", async () => {
    const sent = stubWebview();
    await createServerFetch(server, platformStub().fetch)("/global/health");
    expect(sent[0]!.url).toBe("http://127.0.0.1:4096/global/health");
    expect(sent[0]!.redirect).toBe("error");
    expect(sent[0]!.headers.get("authorization")).toBe("Basic " + btoa("halvi:pw"));
  });

  it.each([
    "http://127.0.0.1:4097/global/health",
    "http://evil.test/global/health",
    "https://127.0.0.1:4096/x",
    "//evil.test/x",
  ])("rejects %s before sending", async (target) => {
    const webview = stubWebview();
    const platform = platformStub();
    await expect(createServerFetch(server, platform.fetch)(target)).rejects.toThrow(CROSS_ORIGIN);
    expect(webview.length + platform.sent.length).toBe(0);
  });

  it("fails when the answer is a redirect", async () => {
    vi.stubGlobal("fetch", async (request: Request) => {
      if (request.redirect === "error") throw new TypeError("redirect not allowed");
      return new Response(null, { status: 302, headers: { Location: "/elsewhere" } });
    });
    await expect(createServerFetch(server)("/x")).rejects.toThrow(TypeError);
  });
});
