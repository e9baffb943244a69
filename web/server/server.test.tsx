import { cleanup, render } from "@solidjs/testing-library";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { resetStorages } from "../shell/persist/lifecycle";
import { resetStores } from "../shell/persist/store";
import { createPlatform, type Platform } from "../shell/platform";
import { PlatformProvider } from "../shell/platform-context";
import { installFakeHost, type FakeHost } from "../shell/testing/fake-host";
import type { ServerEntry } from "./entry";
import { LOCAL_SERVER as LOCAL } from "./testing/fixtures";
import { ServerHealthIndicator } from "./health-indicator";
import { PasswordPrompt } from "./password-prompt";
import { mergeServers, ServerProvider, useServer, type ServerContextValue } from "./server";

let host: FakeHost;
let health: Map<string, (request: Request) => Promise<Response>>;
let checks: string[];

beforeEach(() => {
  vi.useFakeTimers();
  host = installFakeHost();
  resetStores();
  resetStorages();
  health = new Map();
  checks = [];
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

// Health answers by server origin, through both the webview's and the host's fetch.
async function answerHealth(input: RequestInfo | URL, init?: RequestInit): Promise<Response> {
  const request = new Request(input, init);
  const origin = new URL(request.url).origin;
  checks.push(origin);
  const reply = health.get(origin);
  return reply ? reply(request) : Response.json({ healthy: true, version: "1" });
}

interface StackProps {
  servers?: ServerEntry[];
  defaultServer?: string;
  /** Keys the password prompt asked for, in order. */
  prompted?: string[];
}

/** Renders the context; it shows its children (and so the probe) once ready. */
function renderStack(props: StackProps = {}): () => ServerContextValue | undefined {
  vi.stubGlobal("fetch", answerHealth);
  const platform: Platform = { ...createPlatform(), fetch: answerHealth };
  let server: ServerContextValue | undefined;
  const Probe = () => {
    server = useServer();
    return null;
  };
  render(() => (
    <PlatformProvider value={platform}>
      <ServerProvider servers={props.servers ?? [LOCAL]} defaultServer={props.defaultServer ?? "sidecar"}>
        <Probe />
        <PasswordPrompt open={(key) => props.prompted?.push(key)} />
      </ServerProvider>
    </PlatformProvider>
  ));
  return () => server;
}

async function mount(props: StackProps = {}): Promise<ServerContextValue> {
  const server = renderStack(props);
  await vi.advanceTimersByTimeAsync(50);
  expect(server(), "the context became ready").toBeDefined();
  return server()!;
}

const storedText = () => JSON.stringify(host.store.files.get("ostrapod.global.dat") ?? {});
const saved = (url: string, extra: Partial<ServerEntry> = {}): ServerEntry =>
  ({ type: "http", http: { url }, ...extra }) as ServerEntry;

describe("server list", () => {
  it("merges by key: first position, last value", () => {
    const a = saved("http://a.test");
    const merged = mergeServers([
      LOCAL,
      a,
      { ...LOCAL, displayName: "Renamed" },
      saved("http://a.test", { displayName: "A" }),
    ]);
    expect(merged.map((e) => e.displayName)).toEqual(["Renamed", "A"]);
  });

  it("shows a shell entry and a saved entry with the same URL once, at the shell's position, with the saved values", async () => {
    host.store.files.set("ostrapod.global.dat", {
      server: JSON.stringify({
        list: [saved("http://b.test"), saved("http://127.0.0.1:4096", { displayName: "Saved" })],
      }),
    });
    const shell = { ...LOCAL, type: "http", http: { url: "http://127.0.0.1:4096" } } as ServerEntry;
    const server = await mount({ servers: [shell], defaultServer: "http://127.0.0.1:4096" });
    expect(server.list().map((e) => [e.http.url, e.displayName])).toEqual([
      ["http://127.0.0.1:4096", "Saved"],
      ["http://b.test", undefined],
    ]);
  });

  it("reads the older key and forms, moves a stored password to the secret storage and saves it away twice", async () => {
    host.store.files.set("default.dat", {
      "server.v3": JSON.stringify({
        list: ["http://a.test", { url: "http://b.test", username: "u", password: "old-secret" }],
      }),
    });
    const server = await mount();
    await vi.advanceTimersByTimeAsync(2000);
    expect(server.list().map((e) => [e.type, e.http.url, e.http.password])).toEqual([
      ["sidecar", "http://127.0.0.1:4096", "per-start"],
      ["http", "http://a.test", undefined],
      ["http", "http://b.test", "old-secret"],
    ]);
    expect(host.secrets.get("http://b.test")).toBe("old-secret");
    expect(storedText()).not.toContain("old-secret");
    expect(JSON.stringify(host.store.files.get("default.dat"))).not.toContain("old-secret");
    // The last-good copy is the content before the last save: a second save clears it.
    const commits = host.callsOf("commit_store").map((a) => a.name);
    expect(commits.filter((n) => n === "ostrapod.global.dat").length).toBeGreaterThanOrEqual(2);
    expect(commits.filter((n) => n === "default.dat").length).toBeGreaterThanOrEqual(2);
    // The backups taken before the images left the stores lose the same entries,
    // after the stores themselves are clean.
    const rewrites = host.callsOf("rewrite_store_backup");
    expect(rewrites.map((a) => [a.name, a.key, a.value === null])).toEqual([
      ["ostrapod.global.dat", "server", false],
      ["default.dat", "server.v3", true],
    ]);
    expect(JSON.parse(rewrites[0]!.value)).toEqual(JSON.parse(JSON.parse(storedText()).server));
    expect(rewrites[0]!.value).not.toContain("old-secret");
    const order = host.calls.map((c) => c.cmd).filter((c) => c === "commit_store" || c === "rewrite_store_backup");
    expect(order.slice(-2)).toEqual(["rewrite_store_backup", "rewrite_store_backup"]);
  });

  it("runs the keyring calls of one entry in order: a delete after a write waits for it", async () => {
    const log: string[] = [];
    let release: () => void = () => {};
    host.on("set_secret", ({ key, value }) => {
      log.push(`set ${key}`);
      const done = () => {
        host.secrets.set(key, value);
        log.push(`set ${key} done`);
        return "keyring" as const;
      };
      // The keyring is slow for a.test only.
      return key === "http://a.test" ? new Promise((resolve) => (release = () => resolve(done()))) : done();
    });
    host.on("delete_secret", ({ key }) => {
      log.push(`delete ${key}`);
      host.secrets.delete(key);
      return null;
    });
    const server = await mount();
    server.add({ type: "http", http: { url: "http://a.test", password: "pw" } });
    server.add({ type: "http", http: { url: "http://b.test", password: "pw" } });
    server.remove("http://a.test");
    await vi.advanceTimersByTimeAsync(100);
    expect(log).toEqual(["set http://a.test", "set http://b.test", "set http://b.test done"]);
    release();
    await vi.advanceTimersByTimeAsync(100);
    expect(log.slice(3)).toEqual(["set http://a.test done", "delete http://a.test"]);
    expect([...host.secrets.keys()]).toEqual(["http://b.test"]);
  });

  it.each([
    ["no secret service answers", "none"],
    ["the session-only copy went with the last run", "session"],
    ["the server refuses the password it has", "refused"],
  ])("marks a saved server as needing its password when %s, until it is given", async (_name, how) => {
    const url = "http://a.test";
    if (how === "none") host.fail("get_secret", "org.freedesktop.DBus.Error.ServiceUnknown");
    if (how === "refused") {
      host.secrets.set(url, "stale");
      health.set(url, async () => new Response("{}", { status: 401 }));
    }
    host.store.files.set("ostrapod.global.dat", {
      server: JSON.stringify({ list: [saved(url)], withPassword: [url] }),
    });
    const server = await mount({ defaultServer: url });
    await vi.advanceTimersByTimeAsync(100);
    expect(server.needsPassword(url)).toBe(true);
    expect(server.passwordWanted()).toBe(url);
    // The local sidecar never needs one asked for.
    expect(server.needsPassword("sidecar")).toBe(false);
    health.delete(url);
    server.add({ type: "http", http: { url, password: "given" } });
    await vi.advanceTimersByTimeAsync(100);
    expect(server.needsPassword(url)).toBe(false);
    expect(server.passwordWanted()).toBeUndefined();
    expect(storedText()).not.toContain("given");
    // A server saved without a password is not asked for one.
    server.add({ type: "http", http: { url: "http://open.test" } });
    await vi.advanceTimersByTimeAsync(100);
    expect(server.needsPassword("http://open.test")).toBe(false);
  });

  it("joins passwords from the secret storage and never writes one to the store", async () => {
    host.secrets.set("http://a.test", "kept");
    host.store.files.set("ostrapod.global.dat", { server: JSON.stringify({ list: [saved("http://a.test")] }) });
    const server = await mount();
    expect(server.list()[1]!.http.password).toBe("kept");
    server.add({ type: "http", http: { url: "c.test:1/", username: "u", password: "new-secret" } });
    await vi.advanceTimersByTimeAsync(1000);
    expect(host.secrets.get("http://c.test:1")).toBe("new-secret");
    expect(await server.passwordStored("http://c.test:1")).toBe("keyring");
    expect(storedText()).toContain("http://c.test:1");
    expect(storedText()).not.toMatch(/new-secret|kept|per-start/);
    expect(server.key()).toBe("http://c.test:1");
  });

  it("does not wait for a silent secret service longer than 3 s; a late password still joins", async () => {
    let answer: (v: string) => void = () => {};
    host.on("get_secret", () => new Promise<string>((resolve) => (answer = resolve)));
    host.store.files.set("ostrapod.global.dat", { server: JSON.stringify({ list: [saved("http://a.test")] }) });
    vi.stubGlobal("fetch", answerHealth);
    let server: ServerContextValue | undefined;
    const Probe = () => ((server = useServer()), null);
    render(() => (
      <PlatformProvider value={{ ...createPlatform(), fetch: answerHealth }}>
        <ServerProvider servers={[LOCAL]} defaultServer="sidecar">
          <Probe />
        </ServerProvider>
      </PlatformProvider>
    ));
    await vi.advanceTimersByTimeAsync(2900);
    expect(server).toBeUndefined();
    await vi.advanceTimersByTimeAsync(200);
    expect(server!.list()[1]!.http.password).toBeUndefined();
    answer("late");
    await vi.advanceTimersByTimeAsync(0);
    expect(server!.list()[1]!.http.password).toBe("late");
  });

  it("says when a password could only be kept for this session", async () => {
    host.secretStorage = "session";
    const server = await mount();
    server.add({ type: "http", http: { url: "http://d.test", password: "pw" } });
    expect(await server.passwordStored("http://d.test")).toBe("session");
  });

  it.each<[string, string[], string, string, string]>([
    [
      "the active one falls back to the first remaining saved entry",
      ["http://a.test", "http://b.test"],
      "http://a.test",
      "http://a.test",
      "http://b.test",
    ],
    ["the last saved one falls back to the default key", ["http://a.test"], "sidecar", "http://a.test", "sidecar"],
    [
      "the active one that is also the saved default falls back to the sidecar",
      ["http://a.test"],
      "http://a.test",
      "http://a.test",
      "sidecar",
    ],
    [
      "an inactive one leaves the active key",
      ["http://a.test", "http://b.test"],
      "http://b.test",
      "http://a.test",
      "http://b.test",
    ],
  ])("remove: %s", async (_label, urls, defaultServer, removed, expected) => {
    for (const url of urls) host.secrets.set(url, "pw-" + url);
    host.store.files.set("ostrapod.global.dat", { server: JSON.stringify({ list: urls.map((u) => saved(u)) }) });
    const server = await mount({ defaultServer });
    server.setActive(defaultServer === "sidecar" ? removed : server.key());
    server.remove(removed);
    await vi.advanceTimersByTimeAsync(500);
    expect(server.key()).toBe(expected);
    expect(server.list().some((e) => e.http.url === removed)).toBe(false);
    expect(host.secrets.has(removed)).toBe(false);
  });

  it("keeps an active key that matches no entry, while current and health use the first entry", async () => {
    const server = await mount({ defaultServer: "http://gone.test" });
    expect(server.key()).toBe("http://gone.test");
    expect(server.current()?.http.url).toBe("http://127.0.0.1:4096");
    expect(server.name()).toBe("Local Server");
    expect(checks).toEqual(["http://127.0.0.1:4096"]);
    expect(server.isLocal()).toBe(true);
  });
});

describe("a refused password", () => {
  const url = "http://a.test";
  // The server takes only the password "right"; without it, or with another, it answers 401.
  const passwordOf = (request: Request) =>
    atob((request.headers.get("Authorization") ?? "Basic ").slice(6))
      .split(":")
      .slice(1)
      .join(":");
  let sent: string[];
  beforeEach(() => {
    sent = [];
    health.set(url, async (request) => {
      sent.push(passwordOf(request));
      return passwordOf(request) === "right" ? Response.json({ healthy: true }) : new Response("", { status: 401 });
    });
    host.store.files.set("ostrapod.global.dat", {
      server: JSON.stringify({ list: [saved(url)], withPassword: [url] }),
    });
  });

  it.each([0, 20, 200, 4000])(
    "is never marked when the keyring answers the right password after %i ms",
    async (delay) => {
      host.on("get_secret", () => new Promise((resolve) => setTimeout(() => resolve("right"), delay)));
      const prompted: string[] = [];
      // Sampled all along: the mark and the form must not show even for a moment.
      let everMarked = false;
      const server = renderStack({ defaultServer: url, prompted });
      for (let t = 0; t < 6000; t += 10) {
        await vi.advanceTimersByTimeAsync(10);
        if (server()?.needsPassword(url)) everMarked = true;
      }
      expect(everMarked).toBe(false);
      expect(prompted).toEqual([]);
      // No check went out without the password.
      expect(sent).toEqual(["right"]);
      expect(server()!.healthy()).toBe(true);
    },
  );

  it("marks a really wrong password once, asks once, and a healthy answer to the typed one clears it", async () => {
    host.secrets.set(url, "wrong");
    const prompted: string[] = [];
    const server = await mount({ defaultServer: url, prompted });
    await vi.advanceTimersByTimeAsync(100);
    expect(server.passwordReason(url)).toBe("refused");
    // Reachable, wanting its password: the rail's dot is neutral, as the dialog's is.
    expect(server.health()).toEqual({ healthy: false, unauthorized: true });
    render(() => <ServerHealthIndicator health={server.health()} />);
    expect(document.querySelector('[data-component="server-health-indicator"]')?.getAttribute("data-health")).toBe(
      "unknown",
    );
    // Later polls refused again do not ask again.
    await vi.advanceTimersByTimeAsync(30_000);
    expect(prompted).toEqual([url]);
    server.add({ type: "http", http: { url, password: "right" } });
    await vi.advanceTimersByTimeAsync(100);
    expect(server.needsPassword(url)).toBe(false);
    expect(server.healthy()).toBe(true);
    expect(sent.at(-1)).toBe("right");
  });

  it("a password not at hand is asked for as missing, though the server refused going without it", async () => {
    host.fail("get_secret", "org.freedesktop.DBus.Error.ServiceUnknown");
    const prompted: string[] = [];
    const server = await mount({ defaultServer: url, prompted });
    await vi.advanceTimersByTimeAsync(100);
    expect(sent).toEqual([""]);
    expect(server.passwordReason(url)).toBe("missing");
    expect(prompted).toEqual([url]);
  });

  it("counts a 401 only for the credentials the server has now", async () => {
    host.secrets.set(url, "right");
    const server = await mount({ defaultServer: url });
    await vi.advanceTimersByTimeAsync(100);
    server.refusedCredentials(url, { password: "an-older-one" });
    expect(server.needsPassword(url)).toBe(false);
    server.refusedCredentials(url, { password: "right" });
    expect(server.passwordReason(url)).toBe("refused");
    // The next healthy poll takes the mark away.
    await vi.advanceTimersByTimeAsync(10_000);
    expect(server.needsPassword(url)).toBe(false);
  });
});

describe("groups stored as null or as the wrong kind", () => {
  it.each([null, 5, "x", { a: 1 }])("%j as list, projects and last project: the list starts and works", async (bad) => {
    host.store.files.set("ostrapod.global.dat", {
      server: JSON.stringify({ list: bad, projects: bad, lastProject: bad, withPassword: bad }),
    });
    const server = await mount();
    expect(server.list().map((e) => e.http.url)).toEqual(["http://127.0.0.1:4096"]);
    expect(server.projects.list()).toEqual([]);
    server.projects.open("/a");
    server.projects.touch("/a");
    server.add({ type: "http", http: { url: "http://a.test" } });
    await vi.advanceTimersByTimeAsync(1000);
    const written = JSON.parse((host.store.files.get("ostrapod.global.dat") as any).server);
    expect(written.projects.local).toEqual([{ worktree: "/a", expanded: true }]);
    expect(written.lastProject.local).toBe("/a");
    expect(written.list.map((e: ServerEntry) => e.http.url)).toEqual(["http://a.test"]);
  });
});

describe("health of the current server", () => {
  it("polls every 10 s, skipping ticks while a check runs", async () => {
    let release: (() => void) | undefined;
    health.set(
      "http://127.0.0.1:4096",
      () => new Promise<Response>((resolve) => (release = () => resolve(Response.json({ healthy: true })))),
    );
    const server = await mount();
    expect(server.healthy()).toBeUndefined();
    // The first check is still running at 10 s and 20 s: no new check starts.
    await vi.advanceTimersByTimeAsync(20_000);
    expect(checks).toHaveLength(1);
    release!();
    await vi.advanceTimersByTimeAsync(0);
    expect(server.healthy()).toBe(true);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(checks).toHaveLength(2);
  });

  it("drops a late result after the current server changed", async () => {
    let late: (() => void) | undefined;
    health.set(
      "http://127.0.0.1:4096",
      () => new Promise<Response>((resolve) => (late = () => resolve(Response.json({ healthy: true })))),
    );
    health.set("http://slow.test", () => new Promise<Response>(() => {}));
    host.store.files.set("ostrapod.global.dat", { server: JSON.stringify({ list: [saved("http://slow.test")] }) });
    const server = await mount();
    server.setActive("http://slow.test");
    await vi.advanceTimersByTimeAsync(0);
    late!();
    await vi.advanceTimersByTimeAsync(100);
    expect(server.healthy()).toBeUndefined();
  });
});

describe("projects", () => {
  it("opens, moves, collapses, closes and touches on the active server's projects key", async () => {
    const server = await mount();
    server.projects.open("/a");
    server.projects.open("/b");
    server.projects.open("/a");
    expect(server.projects.list()).toEqual([
      { worktree: "/b", expanded: true },
      { worktree: "/a", expanded: true },
    ]);
    server.projects.move("/a", 0);
    server.projects.collapse("/b");
    server.projects.move("/missing", 0);
    expect(server.projects.list()).toEqual([
      { worktree: "/a", expanded: true },
      { worktree: "/b", expanded: false },
    ]);
    server.projects.close("/a");
    server.projects.touch("/b");
    expect(server.projects.last()).toBe("/b");
    await vi.advanceTimersByTimeAsync(1000);
    expect(JSON.parse((host.store.files.get("ostrapod.global.dat") as any).server).projects).toEqual({
      local: [{ worktree: "/b", expanded: false }],
    });
  });
});
