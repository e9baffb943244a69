// Every client of the active server follows its credentials: the event
// stream, the shared client, the global sync store and its health check, and
// each open directory's client; what a refusal failed is loaded again.
import { cleanup } from "@solidjs/testing-library";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { FakeCall } from "../sdk/testing/fake-sidecar";
import type { ServerEntry } from "../server/entry";
import { PasswordPrompt } from "../server/password-prompt";
import { GlobalSyncProvider, useGlobalSync } from "./providers";
import type { GlobalSync } from "./global-sync";
import { mountGlobalSDK, TEST_SERVER, type MountedGlobalSDK } from "./testing/global-sdk";

vi.mock("../kit/toast", () => ({ showToast: vi.fn() }));
import { showToast } from "../kit/toast";

const REMOTE = "http://10.0.0.9:4096";
const OTHER = "http://10.0.0.7:4096";
const basic = (password: string) => `Basic ${btoa(`me:${password}`)}`;

// Operations the stack makes at start; each answers only to the right password of its server.
const OPERATIONS = [
  "global.health",
  "path.get",
  "global.config.get",
  "project.list",
  "provider.list",
  "provider.auth",
  "project.current",
  "app.agents",
  "config.get",
  "command.list",
  "session.status",
  "session.list",
  "mcp.status",
  "lsp.status",
  "vcs.get",
  "permission.list",
  "question.list",
] as const;
const ANSWERS: Partial<Record<(typeof OPERATIONS)[number], unknown>> = {
  "global.health": { healthy: true },
  "path.get": { directory: "/w", home: "/home/me" },
  "project.list": [{ id: "prj_1", worktree: "/w" }],
  "project.current": { id: "prj_1" },
  "session.list": [],
};

let mounted: MountedGlobalSDK;
let sync: GlobalSync | undefined;
let tells: number;
const right = new Map<string, string>([
  [REMOTE, "right"],
  [OTHER, "other-right"],
]);

function answerOnlyTheRightPassword(m: MountedGlobalSDK): void {
  for (const operation of OPERATIONS)
    m.sidecar.on(operation, (call: FakeCall) => {
      const origin = new URL(call.request.url).origin;
      if (call.headers.get("Authorization") !== basic(right.get(origin) ?? ""))
        return new Response("", { status: 401 });
      return ANSWERS[operation] ?? (operation.endsWith(".list") || operation.endsWith("agents") ? [] : {});
    });
}

function start(saved: ServerEntry[], keyring: (key: string) => Promise<string | null>): void {
  mounted = mountGlobalSDK({
    defaultServer: REMOTE,
    setup: (host) => {
      host.store.files.set("ostrapod.global.dat", {
        server: JSON.stringify({ list: saved, withPassword: saved.map((e) => e.http.url) }),
      });
      host.on("get_secret", ({ key }) => keyring(key));
    },
    children: () => (
      <>
        <PasswordPrompt open={() => {}} tell={() => tells++} />
        <GlobalSyncProvider>
          {(() => {
            sync = useGlobalSync();
            return null;
          })()}
        </GlobalSyncProvider>
      </>
    ),
  });
  vi.stubGlobal("fetch", mounted.sidecar.fetch);
  answerOnlyTheRightPassword(mounted);
}

const entry = (url: string): ServerEntry => ({ type: "http", http: { url, username: "me" } });
const toastCount = () => vi.mocked(showToast).mock.calls.length;
// Requests that went out since `from`, by origin, with the credentials they carried.
const sentSince = (from: number) =>
  mounted.sidecar.calls.slice(from).map((c) => [new URL(c.request.url).origin, c.headers.get("Authorization")]);

beforeEach(() => {
  vi.useFakeTimers({ shouldAdvanceTime: true });
  vi.mocked(showToast).mockClear();
  vi.spyOn(console, "error").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
  sync = undefined;
  tells = 0;
});
afterEach(() => {
  mounted?.unmount();
  cleanup();
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

async function loadsDirectory(url: string, password: string): Promise<void> {
  const from = mounted.sidecar.calls.length;
  await sync!.bootstrapDirectory("/w");
  expect(sentSince(from).length).toBeGreaterThan(0);
  expect(sentSince(from).every(([o, a]) => o === url && a === basic(password))).toBe(true);
  expect(sync!.child("/w")[0].project).toBe("prj_1");
}

describe("credentials that change", () => {
  it.each([
    { name: "a password late from the keyring", keyring: 4000, typed: undefined },
    { name: "a refused password edited to the right one", keyring: 0, typed: "right" },
  ])("$name: every client uses it, and what failed is loaded", async ({ keyring, typed }) => {
    start(
      [entry(REMOTE)],
      (key) => new Promise((resolve) => setTimeout(() => resolve(typed ? "wrong" : "right"), keyring)),
    );
    await vi.advanceTimersByTimeAsync(6000);
    await vi.waitFor(() => expect(sync?.data.ready).toBe(true));
    if (typed) {
      // Refused: told once, whatever failed, and no load adds its own toast.
      expect(tells).toBe(1);
      expect(toastCount()).toBe(0);
      await sync!.bootstrapDirectory("/w");
      expect(toastCount()).toBe(0);
      mounted.server().add({ ...entry(REMOTE), http: { ...entry(REMOTE).http, password: "right" } });
    }
    await vi.advanceTimersByTimeAsync(1000);
    const from = mounted.sidecar.calls.length;
    // The stream, the shared client and the global store's loads.
    await vi.waitFor(() =>
      expect(mounted.events.open.at(-1)?.request.headers.get("Authorization")).toBe(basic("right")),
    );
    await vi.waitFor(() => expect(sync!.data.project.map((p) => p.id)).toEqual(["prj_1"]));
    expect(sync!.data.path.home).toBe("/home/me");
    await mounted.sdk()!.client.path.get();
    expect(sentSince(from).every(([, a]) => a === basic("right"))).toBe(true);
    await loadsDirectory(REMOTE, "right");
    expect(toastCount()).toBe(0);
    expect(mounted.server().needsPassword(REMOTE)).toBe(false);
    // Waiting for the keyring, nothing went to the server without the password.
    if (!typed) expect(sentSince(0).filter(([o, a]) => o === REMOTE && a !== basic("right"))).toEqual([]);
  });

  it("a server switch: every client goes to the new server with its own credentials", async () => {
    start([entry(REMOTE), entry(OTHER)], async (key) => right.get(key) ?? null);
    await vi.waitFor(() => expect(sync?.data.ready).toBe(true));
    await loadsDirectory(REMOTE, "right");
    sync = undefined;
    mounted.server().setActive(OTHER);
    await vi.waitFor(() => expect(sync?.data.project.map((p) => p.id)).toEqual(["prj_1"]));
    await vi.waitFor(() => expect(mounted.events.open.at(-1)?.request.url).toBe(`${OTHER}/global/event`));
    expect(mounted.events.open.at(-1)?.request.headers.get("Authorization")).toBe(basic("other-right"));
    await loadsDirectory(OTHER, "other-right");
    expect(toastCount()).toBe(0);
  });
});
