import { cleanup, render } from "@solidjs/testing-library";
import { createSignal, ErrorBoundary, onCleanup } from "solid-js";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { LanguageProvider } from "../i18n/language";
import { CROSS_ORIGIN } from "../sdk/client";
import { reply } from "../sdk/testing/fake-sidecar";
import type { ServerEntry } from "../server/entry";
import { ServerProvider } from "../server/server";
import { createPlatform } from "../shell/platform";
import { PlatformProvider } from "../shell/platform-context";
import { installFakeHost } from "../shell/testing/fake-host";
import { GlobalSDKProvider, useGlobalSDK } from "./global-sdk";
import { SDKProvider, useSDK, type SDK } from "./sdk";
import { mountGlobalSDK, TEST_SERVER, type MountedGlobalSDK } from "./testing/global-sdk";

const other: ServerEntry = { type: "http", http: { url: "http://10.0.0.5:4096", password: "remote" } };
const ev = (type: string, directory?: string, n = 0) => ({
  ...(directory ? { directory } : {}),
  payload: { type, properties: { n } },
});

let mounted: MountedGlobalSDK;

const until = (check: () => void) => vi.waitFor(check, { timeout: 10000 });

async function ready(m: MountedGlobalSDK): Promise<MountedGlobalSDK> {
  await until(() => expect(m.sdk()).toBeDefined());
  await until(() => expect(m.events.open).toHaveLength(1));
  return m;
}

beforeEach(() => {
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe("GlobalSDK", () => {
  it("routes stream events by directory, global ones under 'global', listen before on", async () => {
    mounted = await ready(mountGlobalSDK());
    const sdk = mounted.sdk()!;
    const seen: string[] = [];
    sdk.event.on("/p", (p) => seen.push(`on /p ${p.type}`));
    sdk.event.on("global", (p) => seen.push(`on global ${p.type}`));
    sdk.event.listen((e) => seen.push(`listen ${e.name} ${e.details.type}`));
    mounted.events.send(ev("session.created", "/p"), ev("project.updated"), ev("x", "/q"));
    await until(() => expect(seen).toHaveLength(5));
    expect(seen).toEqual([
      "listen /p session.created",
      "on /p session.created",
      "listen global project.updated",
      "on global project.updated",
      "listen /q x",
    ]);
  });

  it("opens the stream through the platform's fetch with the server's credentials", async () => {
    const webview = vi.fn((input: RequestInfo | URL) => Promise.resolve(Response.json({ healthy: true, input })));
    vi.stubGlobal("fetch", webview);
    mounted = await ready(mountGlobalSDK());
    const request = mounted.events.open[0]!.request;
    expect(request.url).toBe("http://127.0.0.1:4096/global/event");
    expect(request.headers.get("Authorization")).toBe(`Basic ${btoa("halvi:per-start")}`);
    // The webview's fetch only sees the server list's health checks.
    const webviewUrls = webview.mock.calls.map(([input]) => (input instanceof Request ? input.url : String(input)));
    expect(webviewUrls.filter((url) => !url.endsWith("/global/health"))).toEqual([]);
  });

  it("gives clients bound to the current server, and a fetch for its own paths only", async () => {
    mounted = await ready(mountGlobalSDK());
    vi.stubGlobal("fetch", mounted.sidecar.fetch);
    mounted.sidecar
      .on("path.get", { directory: "/real" })
      .on("session.get", () => reply({ name: "NotFoundError" }, 404));
    const sdk = mounted.sdk()!;
    expect(sdk.url).toBe(TEST_SERVER.http.url);

    const answer = await sdk.createClient({ directory: "/home/ü", throwOnError: true }).path.get();
    expect(answer.data).toEqual({ directory: "/real" });
    const call = mounted.sidecar.callsOf("path.get")[0]!;
    expect(call.request.url).toBe("http://127.0.0.1:4096/path");
    expect(call.headers.get("x-ostrapod-directory")).toBe(encodeURIComponent("/home/ü"));
    expect(call.headers.get("Authorization")).toBe(`Basic ${btoa("halvi:per-start")}`);

    await expect(sdk.client.session.get({ sessionID: "s" })).rejects.toEqual({ name: "NotFoundError" });
    const soft = await sdk.createClient().session.get({ sessionID: "s" });
    expect(soft.error).toEqual({ name: "NotFoundError" });

    const raw = await sdk.fetch("/path");
    expect(await raw.json()).toEqual({ directory: "/real" });
    await expect(sdk.fetch("http://elsewhere.test/path")).rejects.toThrow(CROSS_ORIGIN);
  });

  it("aborts the old stream and opens one to the new server when the active server changes", async () => {
    mounted = await ready(mountGlobalSDK({ servers: [TEST_SERVER, other] }));
    const first = mounted.events.open[0]!;
    const old = mounted.sdk()!;
    const late: string[] = [];
    old.event.listen((e) => late.push(e.details.type));
    mounted.server().setActive(other.http.url);
    await until(() => expect(mounted.events.connections).toHaveLength(2));
    expect(first.closed).toBe(true);
    expect(mounted.events.open.map((c) => c.request.url)).toEqual(["http://10.0.0.5:4096/global/event"]);
    expect(mounted.sdk()).not.toBe(old);
    expect(mounted.sdk()!.url).toBe("http://10.0.0.5:4096");
    const fresh: string[] = [];
    mounted.sdk()!.event.listen((e) => fresh.push(e.details.type));
    mounted.events.send(ev("after"));
    await until(() => expect(fresh).toEqual(["after"]));
    expect(late).toEqual([]);
  });

  it.each([
    ["a password that the keyring gives after 4 s", "late"],
    ["a password edited while the stream runs", "edited"],
  ])("follows %s: the stream reopens and the clients send it, the context stays", async (_name, how) => {
    const saved: ServerEntry = { type: "http", http: { url: "http://10.0.0.5:4096", username: "u" } };
    let answer: (password: string) => void = () => {};
    // The keyring's 4 s pass on a fake clock; everything else runs on as it would.
    if (how === "late") vi.useFakeTimers({ shouldAdvanceTime: true });
    mounted = mountGlobalSDK({
      defaultServer: saved.http.url,
      setup: (host) => {
        host.store.files.set("ostrapod.global.dat", { server: JSON.stringify({ list: [saved] }) });
        if (how === "late") host.on("get_secret", () => new Promise<string>((resolve) => (answer = resolve)));
        else host.secrets.set(saved.http.url, "old");
      },
    });
    const auth = (password: string) => `Basic ${btoa(`u:${password}`)}`;
    await until(() => expect(mounted.sdk()).toBeDefined());
    const context = mounted.sdk()!;
    let first: (typeof mounted.events.open)[number] | undefined;
    if (how === "late") {
      // While the keyring's answer is coming the stream does not open without the password.
      await vi.advanceTimersByTimeAsync(4000);
      expect(mounted.events.connections).toHaveLength(0);
      answer("new");
    } else {
      await until(() => expect(mounted.events.open).toHaveLength(1));
      first = mounted.events.open[0]!;
      expect(first.request.headers.get("Authorization")).toBe(auth("old"));
      mounted.server().add({ type: "http", http: { ...saved.http, password: "new" } });
    }
    await until(() => expect(mounted.events.open.at(-1)?.request.headers.get("Authorization")).toBe(auth("new")));
    if (first) expect(first.closed).toBe(true);
    expect(mounted.events.open).toHaveLength(1);
    expect(mounted.sdk()).toBe(context);
    mounted.sidecar.on("path.get", { directory: "/real" });
    await context.client.path.get();
    await context.createClient({ directory: "/d" }).path.get();
    await context.fetch("/path");
    expect(mounted.sidecar.callsOf("path.get").map((c) => c.headers.get("Authorization"))).toEqual([
      auth("new"),
      auth("new"),
      auth("new"),
    ]);
  });

  it("disposal delivers the events still waiting for their frame, to child contexts' listeners too", async () => {
    const child: string[] = [];
    // A listener owned by a component below the context, removed when it goes.
    const Child = () => {
      const off = useGlobalSDK().event.listen((e) => child.push(e.details.type));
      onCleanup(off);
      return null;
    };
    mounted = await ready(mountGlobalSDK({ children: () => <Child /> }));
    const seen: string[] = [];
    mounted.sdk()!.event.listen((e) => seen.push(e.details.type));
    mounted.events.send(ev("warm"));
    await until(() => expect(seen).toEqual(["warm"]));
    // One chunk, read at once; the frame after "warm" is not due yet when the stack goes away.
    mounted.events.open[0]!.write(`data: ${JSON.stringify(ev("a"))}\n\ndata: ${JSON.stringify(ev("b"))}\n\n`);
    // Two turns: the loop yields once between them.
    for (let i = 0; i < 2; i++) await new Promise((r) => setTimeout(r, 0));
    mounted.unmount();
    expect(seen).toEqual(["warm", "a", "b"]);
    expect(child).toEqual(["warm", "a", "b"]);
    expect(mounted.events.connections.every((c) => c.closed)).toBe(true);
  });

  it("without a current server, creating the context fails with the 'no server' text", async () => {
    mounted = mountGlobalSDK({ servers: [] });
    await until(() => expect(mounted.error()).toBeDefined());
    expect((mounted.error() as Error).message).toBe("No server available");
    expect(mounted.sidecar.calls).toEqual([]);
  });
});

describe("SDK", () => {
  it("re-emits its directory's events by type and follows a change of directory", async () => {
    const [directory, setDirectory] = createSignal("/a");
    let sdk!: SDK;
    const Probe = () => {
      sdk = useSDK();
      return null;
    };
    mounted = await ready(
      mountGlobalSDK({
        children: () => (
          <SDKProvider directory={directory()}>
            <Probe />
          </SDKProvider>
        ),
      }),
    );
    const typed: string[] = [];
    const all: string[] = [];
    sdk.event.on("pty.exited", (p) => typed.push(`pty.exited ${p.properties.n}`));
    sdk.event.listen((e) => all.push(`${e.name} ${e.details.properties.n}`));
    // A last event of the directory marks that everything sent before it arrived.
    let marks = 0;
    const send = async (...events: ReturnType<typeof ev>[]) => {
      const mark = `mark ${++marks}`;
      mounted.events.send(...events, ev(mark, sdk.directory));
      await until(() => expect(all.at(-1)).toBe(`${mark} 0`));
      all.pop();
    };
    await send(ev("pty.exited", "/a", 1), ev("session.updated", "/a", 2), ev("pty.exited", "/b", 3));
    expect(typed).toEqual(["pty.exited 1"]);
    expect(all).toEqual(["pty.exited 1", "session.updated 2"]);
    expect(sdk.directory).toBe("/a");

    const clientA = sdk.client;
    setDirectory("/b");
    await send(ev("pty.exited", "/a", 4), ev("pty.exited", "/b", 5));
    expect(typed).toEqual(["pty.exited 1", "pty.exited 5"]);
    expect(sdk.directory).toBe("/b");
    expect(sdk.client).not.toBe(clientA);
    vi.stubGlobal("fetch", mounted.sidecar.fetch);
    mounted.sidecar.on("path.get", {});
    await sdk.client.path.get();
    expect(mounted.sidecar.callsOf("path.get")[0]!.headers.get("x-ostrapod-directory")).toBe("/b");
  });
});
