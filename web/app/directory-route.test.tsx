import { createMemoryHistory, MemoryRouter } from "@solidjs/router";
import { cleanup, render, screen, waitFor } from "@solidjs/testing-library";
import type { JSX } from "solid-js";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { base64Encode } from "../shell/base64";
import { toaster } from "../kit/toast";
import { createPlatform } from "../shell/platform";
import { PlatformProvider } from "../shell/platform-context";
import { eventStream, FakeSidecar, reply, type FakeCall } from "../sdk/testing/fake-sidecar";
import { installFakeHost, type FakeHost } from "../shell/testing/fake-host";
import { AppBaseProviders, AppInterface } from "./app";
import { decodeSegment, resetDirectoryRoutes } from "./directory-route";

// The route's own lookup is what these tests count; the directory's sync
// store, which reads the same path when it bootstraps, stays out of the stack
// here (the global one, which the layout needs, asks without a directory).
vi.mock("../sync/providers", async (original) => ({
  ...(await original<typeof import("../sync/providers")>()),
  SyncProvider: (props: { children?: JSX.Element }) => props.children,
  useDirectoryData: () => undefined,
  // The session screen asks for its title; no session is known here.
  useSync: () => ({ session: { get: () => undefined, sync: () => Promise.resolve() } }),
}));

let host: FakeHost;
let sidecar: FakeSidecar;
let pathAnswer: (directory: string) => unknown;
// The directories the route asked the sidecar about, in order.
const asked = () =>
  sidecar
    .callsOf("path.get")
    .filter((c) => c.headers.has("x-ostrapod-directory"))
    .map((c) => decodeURIComponent(c.headers.get("x-ostrapod-directory")!));

beforeEach(() => {
  resetDirectoryRoutes();
  host = installFakeHost();
  host.on("plugin:os|os_type", () => "linux");
  sidecar = new FakeSidecar()
    .on("path.get", (call: FakeCall) => pathAnswer(decodeURIComponent(call.headers.get("x-ostrapod-directory")!)))
    .on("global.event", (call: FakeCall) => eventStream([], call.request.signal))
    // The global sync store's first reads, answered so that it raises no toast of its own.
    .on("global.health", { healthy: true, version: "1" })
    .on("global.config.get", {})
    .on("project.list", [])
    .on("provider.list", { all: [], connected: [], default: {} })
    .on("provider.auth", {});
  vi.stubGlobal("fetch", sidecar.fetch);
  pathAnswer = (directory) => ({ directory, worktree: directory, home: "/home/u", state: "", config: "" });
});
afterEach(() => {
  cleanup();
  // Toasts outlive a mount; one test's must not count in the next.
  toaster.clear();
  vi.unstubAllGlobals();
  document.body.innerHTML = "";
});

function open(path: string) {
  const history = createMemoryHistory();
  history.set({ value: path });
  render(() => (
    <PlatformProvider value={{ ...createPlatform(), fetch: sidecar.fetch }}>
      <AppBaseProviders>
        <AppInterface
          servers={[
            {
              type: "sidecar",
              variant: "base",
              http: { url: "http://127.0.0.1:4096", username: "halvi", password: "pw" },
            },
          ]}
          defaultServer="sidecar"
          router={(props) => (
            <MemoryRouter history={history} root={props.root}>
              {props.children}
            </MemoryRouter>
          )}
        />
      </AppBaseProviders>
    </PlatformProvider>
  ));
  return history;
}

// Generous: a loaded two-core machine mounts the whole stack slowly, and nothing here waits on time.
const until = (check: () => void) => waitFor(check, { timeout: 10_000 });
const toasts = () => screen.queryAllByText("Invalid directory in URL.");

describe("segment decoding", () => {
  test.each([
    [base64Encode("/home/u/proj"), "/home/u/proj"],
    [base64Encode("/home/u/ünï code"), "/home/u/ünï code"],
    ["/tmp/a.b", "/tmp/a.b"],
    ["not.base64", undefined],
    ["", ""],
  ])("%s → %s", (segment, directory) => {
    expect(decodeSegment(segment)).toBe(directory);
  });
});

describe("directory route", { timeout: 30_000 }, () => {
  test("a valid segment resolves through the sidecar and mounts the directory's session screen", async () => {
    const segment = base64Encode("/home/u/proj");
    const history = open(`/${segment}`);
    await until(() => expect(history.get()).toBe(`/${segment}/session`));
    await until(() => expect(document.querySelector('[data-component="session"]')).not.toBeNull());
    expect(asked()).toEqual(["/home/u/proj"]);
    expect(document.querySelector('[data-component="directory-loading"]')).toBeNull();
  });

  test("a directory the sidecar names differently replaces the segment, keeping query and fragment", async () => {
    pathAnswer = () => ({ directory: "/home/u/real" });
    const history = open(`/${base64Encode("/home/u/link")}/session/s1?tab=2#msg-9`);
    await until(() => expect(history.get()).toBe(`/${base64Encode("/home/u/real")}/session/s1?tab=2#msg-9`));
    await until(() => expect(document.querySelector('[data-component="session"]')?.textContent).toBe("s1"));
    // Both segments are remembered: the new one is not asked again.
    expect(asked()).toEqual(["/home/u/link"]);
  });

  test("a segment that begins with a slash is the directory itself", async () => {
    const history = open(`/${encodeURIComponent("/srv/site.v2")}/memory-bank`);
    await until(() => expect(document.querySelector('[data-component="memory-bank"]')).not.toBeNull());
    expect(asked()).toEqual(["/srv/site.v2"]);
    expect(history.get()).toBe(`/${encodeURIComponent("/srv/site.v2")}/memory-bank`);
  });

  test("a failed path lookup uses the decoded directory", async () => {
    pathAnswer = () => reply({ name: "UnknownError", data: { message: "boom" } }, 500);
    const segment = base64Encode("/home/u/proj");
    const history = open(`/${segment}/session/s2`);
    await until(() => expect(document.querySelector('[data-component="session"]')?.textContent).toBe("s2"));
    expect(history.get()).toBe(`/${segment}/session/s2`);
  });

  test("garbage shows one toast and goes home, and the same segment again shows none", async () => {
    const history = open("/bad*segment.x/session");
    await until(() => expect(history.get()).toBe("/"));
    await until(() => expect(toasts()).toHaveLength(1));
    expect(screen.getByText("Request failed")).toBeTruthy();
    await until(() => expect(document.querySelector('[data-component="home"]')).not.toBeNull());
    history.set({ value: "/bad*segment.x" });
    await until(() => expect(history.get()).toBe("/"));
    expect(toasts()).toHaveLength(1);
    expect(asked()).toEqual([]);
  });

  test("every resolution marks a project switch, the remembered ones too", async () => {
    performance.clearMarks();
    const resolvedMarks = () =>
      performance
        .getEntriesByName("project-switch:resolved-directory")
        .map((m) => (m as PerformanceMark).detail.directory);
    const [a, b] = [base64Encode("/home/u/a"), base64Encode("/home/u/b")];
    const history = open(`/${a}/session`);
    await until(() => expect(resolvedMarks()).toEqual(["/home/u/a"]));
    history.set({ value: `/${b}/session` });
    await until(() => expect(resolvedMarks()).toEqual(["/home/u/a", "/home/u/b"]));
    history.set({ value: `/${a}/session` });
    await until(() => expect(resolvedMarks()).toEqual(["/home/u/a", "/home/u/b", "/home/u/a"]));
    // The way back was answered from memory, without asking the sidecar again.
    expect(asked()).toEqual(["/home/u/a", "/home/u/b"]);
  });
});
