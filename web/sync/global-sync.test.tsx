import { createRoot } from "solid-js";
import { unwrap } from "solid-js/store";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { resetStorages } from "../shell/persist/lifecycle";
import { GLOBAL_STORE } from "../shell/persist/names";
import { resetStores } from "../shell/persist/store";
import { installFakeHost, type FakeHost } from "../shell/testing/fake-host";
import type { FakeCall } from "../sdk/testing/fake-sidecar";
import { BYTES_PER_DIRECTORY, MEMORY_PER_ESTIMATED_BYTE, heldDeltasOf } from "./cache";
import { createGlobalSync, IDLE_MS, MAX_DIRECTORY_STORES, type GlobalSync } from "./global-sync";
import { getSessionPrefetch, resetSessionPrefetch, setSessionPrefetch } from "./prefetch";
import { answerBootstraps, fakeSDK, serverError } from "./testing/fake-sdk";
import { clock, component, disposeAll, idle, startGlobalSync } from "./testing/harness";

vi.mock("../kit/toast", () => ({ showToast: vi.fn() }));
import { showToast } from "../kit/toast";

const toasts = () => vi.mocked(showToast).mock.calls.map((c) => c[0] as { title?: string; description?: string });

let host: FakeHost;

beforeEach(() => {
  host = installFakeHost();
  resetStores();
  resetStorages();
  resetSessionPrefetch();
  vi.mocked(showToast).mockClear();
});
afterEach(() => {
  disposeAll();
  vi.restoreAllMocks();
});

const start = startGlobalSync;

const session = (id: string, extra: Record<string, unknown> = {}) => ({
  id,
  directory: "/w",
  time: { created: clock.now, updated: clock.now },
  ...extra,
});

describe("global bootstrap", () => {
  it("an unhealthy server: one toast, ready, empty stores", async () => {
    const { sync, sdk } = start((sdk) => sdk.sidecar.on("global.health", { healthy: false }));
    await idle();
    expect(sync.data.ready).toBe(true);
    expect(toasts()).toEqual([
      expect.objectContaining({
        title: "dialog.server.add.error",
        description: 'error.globalSync.connectFailed{"url":"http://sidecar.test"}',
      }),
    ]);
    expect(sdk.sidecar.callsOf("project.list")).toHaveLength(0);
  });

  it("two failed loads make one toast naming the first and the count of the rest", async () => {
    const { sync } = start((sdk) =>
      sdk.sidecar.on("path.get", () => serverError("path broke")).on("provider.auth", () => serverError("auth broke")),
    );
    await idle();
    expect(sync.data.ready).toBe(true);
    expect(toasts()).toEqual([
      expect.objectContaining({
        title: "common.requestFailed",
        description: 'path brokecommon.moreCountSuffix{"count":1}',
      }),
    ]);
  });

  it("a load that never answers: ready after 10 s, one toast names it, and its late answer is still applied", async () => {
    vi.useFakeTimers();
    try {
      let answer: (value: unknown) => void = () => undefined;
      const { sync } = start((sdk) =>
        sdk.sidecar
          .on("provider.auth", () => new Promise((resolve) => (answer = resolve)))
          .on("project.list", () => new Promise(() => undefined)),
      );
      await vi.advanceTimersByTimeAsync(9_999);
      expect(sync.data.ready).toBe(false);
      await vi.advanceTimersByTimeAsync(1);
      expect(sync.data.ready).toBe(true);
      expect(sync.data.path.home).toBe("/h");
      expect(toasts()).toEqual([
        expect.objectContaining({
          title: "common.requestFailed",
          description:
            'error.globalSync.unanswered{"loads":"error.globalSync.load.projects, error.globalSync.load.providerAuth"}',
        }),
      ]);
      answer({ openai: [{ type: "api" }] });
      await vi.advanceTimersByTimeAsync(0);
      expect(sync.data.provider_auth).toEqual({ openai: [{ type: "api" }] });
      expect(toasts()).toHaveLength(1);
    } finally {
      vi.useRealTimers();
    }
  });

  it("filters projects, strips icon addresses and deprecated models", async () => {
    const { sync } = start((sdk) =>
      sdk.sidecar
        .on("project.list", [
          { id: "prj_b", worktree: "/b", icon: { color: "red", url: "http://x", override: "y" } },
          { id: "prj_a", worktree: "/a" },
          { id: "prj_t", worktree: "/tmp/ostrapod-test-1" },
          { id: "prj_blank", worktree: "  " },
          { worktree: "/no-id" },
        ])
        .on("provider.list", {
          all: [{ id: "p", models: { old: { status: "deprecated" }, new: { status: "active" } } }],
          connected: ["p"],
          default: { p: "new" },
        }),
    );
    await idle();
    expect(sync.data.project.map((p) => p.id)).toEqual(["prj_a", "prj_b"]);
    expect(sync.data.project[1]!.icon).toEqual({ color: "red" });
    expect(Object.keys(sync.data.provider.all[0]!.models)).toEqual(["new"]);
    // The cache keeps what the store shows.
    await idle();
    expect(JSON.stringify(host.store.live.get(GLOBAL_STORE) ?? {})).not.toContain("ostrapod-test");
  });

  it("shows the cached project list at once, unless the page set projects first", async () => {
    const cached = [{ id: "prj_c", worktree: "/c" }];
    host.store.files.set(GLOBAL_STORE, { "globalSync.project": JSON.stringify({ value: cached }) });
    let release: () => void = () => undefined;
    const { sync } = start((sdk) =>
      sdk.sidecar.on("project.list", () => new Promise((resolve) => (release = () => resolve([])))),
    );
    await idle();
    expect(sync.data.project.map((p) => p.id)).toEqual(["prj_c"]);
    release();
    await idle();
    expect(sync.data.project).toEqual([]);
  });

  it("a project from the event stream goes through the same filter", async () => {
    const { sync, sdk } = start();
    await idle();
    sdk.emit("global", "project.updated", { id: "prj_t", worktree: "/x/ostrapod-test" });
    sdk.emit("global", "project.updated", { id: "prj_1", worktree: "/one", name: "one" });
    sdk.emit("global", "project.updated", { id: "prj_1", name: "renamed" });
    expect(sync.data.project).toEqual([{ id: "prj_1", worktree: "/one", name: "renamed" }]);
  });
});

describe("directory bootstrap", () => {
  it("goes loading → partial → complete and fills the store", async () => {
    let releaseSessions: () => void = () => undefined;
    const { sync, owner } = start((sdk) =>
      sdk.sidecar
        .on("session.list", () => new Promise((resolve) => (releaseSessions = () => resolve([session("ses_1")]))))
        .on("permission.list", [{ id: "per_2", sessionID: "ses_1" }, { id: "per_1", sessionID: "ses_1" }, { id: "x" }])
        .on("vcs.get", { branch: "dev" }),
    );
    await idle();
    const [store] = component(owner).run(() => sync.child("/w"));
    expect(store.status).toBe("loading");
    await idle();
    expect(store.status).toBe("partial");
    expect(store.project).toBe("prj_1");
    releaseSessions();
    await idle();
    expect(store.status).toBe("complete");
    expect(store.session.map((s) => s.id)).toEqual(["ses_1"]);
    expect(store.permission.ses_1!.map((p) => p.id)).toEqual(["per_1", "per_2"]);
    expect(store.vcs).toEqual({ branch: "dev" });
  });

  it("the first failure in load order names the toast, and the store still completes", async () => {
    const { sync, owner } = start((sdk) =>
      sdk.sidecar
        .on("config.get", () => serverError("config broke"))
        .on("app.agents", () => serverError("agents broke")),
    );
    await idle();
    const [store] = component(owner).run(() => sync.child("/home/me/app"));
    await idle();
    expect(toasts()).toEqual([
      expect.objectContaining({
        title: 'toast.project.reloadFailed.title{"project":"app"}',
        description: "agents broke",
      }),
    ]);
    expect(store.status).toBe("complete");
  });

  it("an invalid resource re-creates the client and loads once more", async () => {
    let calls = 0;
    const { sync, sdk, owner } = start((sdk) =>
      sdk.sidecar.on("project.current", () =>
        ++calls === 1 ? serverError("Invalid resource id: rid 3") : { id: "prj_9", worktree: "/w" },
      ),
    );
    await idle();
    const [store] = component(owner).run(() => sync.child("/w"));
    await idle();
    expect(store.project).toBe("prj_9");
    expect(sdk.created.filter((d) => d === "/w")).toHaveLength(2);
    expect(toasts()).toEqual([]);
  });
});

describe("loadSessions", () => {
  it("asks for limit + 50, counts one more when the answer is full, and reuses a large enough load", async () => {
    const { sync, sdk, owner } = start((sdk) =>
      sdk.sidecar.on("session.list", ({ query }: FakeCall) =>
        Array.from({ length: Number(query.get("limit")) }, (_, i) => session(`ses_${String(i).padStart(3, "0")}`)),
      ),
    );
    await idle();
    const [store] = component(owner).run(() => sync.child("/w"));
    await idle();
    const asked = sdk.sidecar.callsOf("session.list").map((c) => c.query.get("limit"));
    expect(asked).toEqual(["55"]);
    expect(store.sessionTotal).toBe(56);
    // 5 newest plus up to 50 recent.
    expect(store.session).toHaveLength(55);
    await sync.project.loadSessions("/w");
    expect(sdk.sidecar.callsOf("session.list")).toHaveLength(1);
  });

  it("repeats a failed limited request without a limit; the total is then the roots answered", async () => {
    const { sync, sdk, owner } = start((sdk) =>
      sdk.sidecar.on("session.list", ({ query }: FakeCall) =>
        query.has("limit")
          ? serverError("limit not supported")
          : [session("ses_1"), session("ses_2"), session("ses_3", { time: { created: 1, archived: 2 } })],
      ),
    );
    await idle();
    const [store] = component(owner).run(() => sync.child("/w"));
    await idle();
    expect(sdk.sidecar.callsOf("session.list").map((c) => c.query.has("limit"))).toEqual([true, false]);
    expect(store.sessionTotal).toBe(2);
    expect(toasts()).toEqual([]);
  });

  it("a reconnect lists the sessions again, with the limit the store has", async () => {
    let listed = [session("ses_1")];
    const { sync, sdk, owner } = start((sdk) => sdk.sidecar.on("session.list", () => listed));
    await idle();
    const [store, set] = component(owner).run(() => sync.child("/w"));
    await idle();
    set("limit", 15);
    await sync.project.loadSessions("/w");
    listed = [session("ses_1"), session("ses_2")];
    sdk.emit("global", "server.connected");
    await idle();
    expect(store.session.map((s) => s.id)).toEqual(["ses_1", "ses_2"]);
    expect(sdk.sidecar.callsOf("session.list").map((c) => c.query.get("limit"))).toEqual(["55", "65", "65"]);
  });

  it("a list that cannot be loaded at all shows its toast", async () => {
    const { sync, owner } = start((sdk) => sdk.sidecar.on("session.list", () => serverError("down")));
    await idle();
    component(owner).run(() => sync.child("/home/me/app"));
    await idle();
    expect(toasts()).toEqual([
      expect.objectContaining({ title: 'toast.session.listFailed.title{"project":"app"}', description: "down" }),
    ]);
  });
});

describe("event reducers", () => {
  async function ready() {
    const started = start();
    await idle();
    const [store, set] = component(started.owner).run(() => started.sync.child("/w"));
    await idle();
    return { ...started, store, set };
  }

  type Ctx = Awaited<ReturnType<typeof ready>>;
  const rows: {
    type: string;
    setup?: (c: Ctx) => void;
    properties: Record<string, unknown>;
    check: (c: Ctx) => void;
  }[] = [
    {
      type: "session.created",
      properties: { info: session("ses_5") },
      check: ({ store }) => {
        expect(store.session.map((s) => s.id)).toEqual(["ses_5"]);
        expect(store.sessionTotal).toBe(1);
      },
    },
    {
      type: "session.updated",
      setup: ({ set }) => set("session", [session("ses_5", { title: "old" })]),
      properties: { info: session("ses_5", { title: "new" }) },
      check: ({ store }) => {
        expect(store.session[0]!.title).toBe("new");
        expect(store.sessionTotal).toBe(0);
      },
    },
    {
      type: "session.deleted",
      setup: ({ set }) => {
        set("session", [session("ses_5")]);
        set("sessionTotal", 1);
        set("message", "ses_5", [{ id: "msg_1", sessionID: "ses_5" }]);
      },
      properties: { info: session("ses_5") },
      check: ({ store }) => {
        expect(store.session).toEqual([]);
        expect(store.message.ses_5).toBeUndefined();
        expect(store.sessionTotal).toBe(0);
      },
    },
    {
      type: "session.diff",
      properties: { sessionID: "ses_5", diff: [{ file: "a.ts", additions: 1 }] },
      check: ({ store }) => expect(store.session_diff.ses_5).toEqual([{ file: "a.ts", additions: 1 }]),
    },
    {
      type: "todo.updated",
      properties: { sessionID: "ses_5", todos: [{ id: "t1", content: "x" }] },
      check: ({ store, sync }) => {
        expect(store.todo.ses_5).toEqual([{ id: "t1", content: "x" }]);
        expect(sync.data.session_todo.ses_5).toEqual([{ id: "t1", content: "x" }]);
      },
    },
    {
      type: "session.status",
      properties: { sessionID: "ses_5", status: { type: "busy" } },
      check: ({ store }) => expect(store.session_status.ses_5).toEqual({ type: "busy" }),
    },
    {
      type: "message.updated",
      setup: ({ set }) => set("message", "ses_5", [{ id: "msg_3", sessionID: "ses_5", time: { created: 3 } }]),
      properties: { info: { id: "msg_1", sessionID: "ses_5", time: { created: 1 } } },
      check: ({ store }) => expect(store.message.ses_5!.map((m) => m.id)).toEqual(["msg_1", "msg_3"]),
    },
    {
      type: "message.removed",
      setup: ({ set }) => {
        set("message", "ses_5", [{ id: "msg_1", sessionID: "ses_5" }]);
        set("part", "msg_1", [{ id: "prt_1", messageID: "msg_1" }]);
      },
      properties: { sessionID: "ses_5", messageID: "msg_1" },
      check: ({ store }) => {
        expect(store.message.ses_5).toEqual([]);
        expect(store.part.msg_1).toBeUndefined();
      },
    },
    {
      type: "message.part.updated",
      setup: ({ set }) => set("part", "msg_1", [{ id: "prt_1", messageID: "msg_1", text: "a" }]),
      properties: { part: { id: "prt_1", messageID: "msg_1", text: "ab" } },
      check: ({ store }) => expect(store.part.msg_1).toEqual([{ id: "prt_1", messageID: "msg_1", text: "ab" }]),
    },
    {
      type: "message.part.removed",
      setup: ({ set }) => set("part", "msg_1", [{ id: "prt_1", messageID: "msg_1" }]),
      properties: { messageID: "msg_1", partID: "prt_1" },
      check: ({ store }) => expect(store.part.msg_1).toBeUndefined(),
    },
    {
      type: "message.part.delta",
      setup: ({ set }) => set("part", "msg_1", [{ id: "prt_1", messageID: "msg_1" }]),
      properties: { messageID: "msg_1", partID: "prt_1", field: "text", delta: "hi" },
      check: ({ store }) => expect(store.part.msg_1![0]!.text).toBe("hi"),
    },
    {
      type: "vcs.branch.updated",
      setup: ({ set }) => set("vcs", { branch: "main", dirty: true }),
      properties: { branch: "dev" },
      check: ({ store }) => expect(store.vcs).toEqual({ branch: "dev", dirty: true }),
    },
    {
      type: "permission.asked",
      properties: { id: "per_1", sessionID: "ses_5" },
      check: ({ store }) => expect(store.permission.ses_5).toEqual([{ id: "per_1", sessionID: "ses_5" }]),
    },
    {
      type: "permission.replied",
      setup: ({ set }) => set("permission", "ses_5", [{ id: "per_1", sessionID: "ses_5" }]),
      properties: { sessionID: "ses_5", requestID: "per_1" },
      check: ({ store }) => expect(store.permission.ses_5).toEqual([]),
    },
    {
      type: "question.asked",
      properties: { id: "que_1", sessionID: "ses_5" },
      check: ({ store }) => expect(store.question.ses_5).toEqual([{ id: "que_1", sessionID: "ses_5" }]),
    },
    {
      type: "question.rejected",
      setup: ({ set }) => set("question", "ses_5", [{ id: "que_1", sessionID: "ses_5" }]),
      properties: { sessionID: "ses_5", requestID: "que_1" },
      check: ({ store }) => expect(store.question.ses_5).toEqual([]),
    },
    {
      type: "lsp.updated",
      setup: ({ sdk }) => sdk.sidecar.on("lsp.status", [{ id: "ts", status: "connected" }]),
      properties: {},
      check: ({ store }) => expect(store.lsp).toEqual([{ id: "ts", status: "connected" }]),
    },
    {
      type: "server.instance.disposed",
      setup: ({ store }) => heldDeltasOf(store).hold("msg_9", "prt_9", "text", "x"),
      properties: {},
      check: ({ store, sdk }) => {
        expect(heldDeltasOf(store).size).toBe(0);
        expect(sdk.sidecar.callsOf("project.current")).toHaveLength(2);
      },
    },
  ];

  it.each(rows)("$type", async (row) => {
    const c = await ready();
    row.setup?.(c);
    c.sdk.emit("/w", row.type, row.properties);
    await idle();
    row.check(c);
  });

  it("events of a directory without a store create none", async () => {
    const { sync, sdk } = await ready();
    sdk.emit("/other", "session.created", { info: session("ses_1") });
    expect(sync.has("/other")).toBe(false);
  });

  it("a created session raises the total only when it is new, and never drops it below zero", async () => {
    const { store, sdk } = await ready();
    sdk.emit("/w", "session.created", { info: session("ses_1") });
    sdk.emit("/w", "session.created", { info: session("ses_1") });
    sdk.emit("/w", "session.created", { info: session("ses_2", { parentID: "ses_1" }) });
    expect(store.sessionTotal).toBe(1);
    sdk.emit("/w", "session.updated", { info: session("ses_1", { time: { created: 1, archived: 5 } }) });
    sdk.emit("/w", "session.deleted", { info: session("ses_1") });
    expect(store.sessionTotal).toBe(0);
  });

  it("the total counts non-archived roots: archive subtracts once, deleting an archived one nothing", async () => {
    const { store, sdk } = await ready();
    const archived = (id: string) => session(id, { time: { created: clock.now, updated: clock.now, archived: 1 } });
    const steps: [string, string, Record<string, unknown>, number][] = [
      ["session.created", "ses_1", { info: session("ses_1") }, 1],
      ["session.created", "ses_2", { info: session("ses_2") }, 2],
      ["session.updated", "archive ses_1", { info: archived("ses_1") }, 1],
      ["session.updated", "archive ses_1 again", { info: archived("ses_1") }, 1],
      ["session.deleted", "delete archived ses_1", { info: session("ses_1") }, 1],
      ["session.created", "created archived", { info: archived("ses_3") }, 1],
      ["session.deleted", "delete ses_3", { info: archived("ses_3") }, 1],
      ["session.deleted", "delete ses_2", { info: session("ses_2") }, 0],
    ];
    for (const [type, name, properties, total] of steps) {
      sdk.emit("/w", type, properties);
      expect({ name, total: store.sessionTotal }).toEqual({ name, total });
    }
    expect(store.session).toEqual([]);
  });

  it("a delta before its part is applied when the part arrives, once", async () => {
    const { store, sdk } = await ready();
    const delta = (d: string) =>
      sdk.emit("/w", "message.part.delta", {
        sessionID: "ses_1",
        messageID: "msg_1",
        partID: "prt_1",
        field: "text",
        delta: d,
      });
    delta("Hel");
    delta("lo");
    sdk.emit("/w", "message.part.updated", { part: { id: "prt_1", messageID: "msg_1", text: "" } });
    expect(store.part.msg_1![0]!.text).toBe("Hello");
    // A part whose text already ends with the held deltas does not get them twice.
    delta(" you");
    sdk.emit("/w", "message.part.delta", { messageID: "msg_2", partID: "prt_2", field: "text", delta: "abc" });
    sdk.emit("/w", "message.part.updated", { part: { id: "prt_2", messageID: "msg_2", text: "xabc" } });
    expect(store.part.msg_1![0]!.text).toBe("Hello you");
    expect(store.part.msg_2![0]!.text).toBe("xabc");
    expect(heldDeltasOf(store).size).toBe(0);
  });

  it("a trim reads no part list when it keeps every session, and drops exactly the cut sessions' data", async () => {
    const { store, set, sdk } = await ready();
    set("limit", 1);
    const old = { created: clock.now - 10 * 3600_000, updated: clock.now - 10 * 3600_000 };
    sdk.emit("/w", "session.created", { info: session("ses_1") });
    sdk.emit("/w", "session.created", { info: session("ses_2", { time: old }) });
    sdk.emit("/w", "message.updated", { info: { id: "msg_1", sessionID: "ses_1" } });
    sdk.emit("/w", "message.part.updated", {
      part: { id: "prt_1", messageID: "msg_1", sessionID: "ses_1", text: "a" },
    });
    // A part of ses_2 whose message the store never saw, and a delta held for another of its parts.
    sdk.emit("/w", "message.part.updated", {
      part: { id: "prt_2", messageID: "msg_2", sessionID: "ses_2", text: "b" },
    });
    sdk.emit("/w", "message.part.delta", {
      sessionID: "ses_2",
      messageID: "msg_3",
      partID: "prt_3",
      field: "text",
      delta: "late",
    });
    expect(store.session.map((s) => s.id)).toEqual(["ses_1"]);
    // ses_2 is not listed, but the trim that cut it ran before its data came.
    // Every read of a part in a cached list is counted.
    let reads = 0;
    for (const list of Object.values(unwrap(store).part))
      list.forEach((part, i) =>
        Object.defineProperty(list, i, {
          configurable: true,
          enumerable: true,
          get: () => (reads++, part),
          set: () => undefined,
        }),
      );
    sdk.emit("/w", "session.updated", { info: session("ses_1", { title: "renamed" }) });
    expect(store.part.msg_1).toBeDefined();
    expect(store.part.msg_2).toBeUndefined();
    expect(heldDeltasOf(store).size).toBe(0);
    reads = 0;
    sdk.emit("/w", "session.updated", { info: session("ses_1", { title: "again" }) });
    expect(reads).toBe(0);
    // The held delta was discarded with its session: the part, when it comes, has only its own text.
    sdk.emit("/w", "message.part.updated", { part: { id: "prt_3", messageID: "msg_3", text: "x" } });
    expect(store.part.msg_3![0]!.text).toBe("x");
  });

  it("data of sessions no view keeps stays under the byte bound, the least recently written out first", async () => {
    const { store, sdk } = await ready();
    // Each a little over a third of the bound, in the memory its estimate stands for.
    const big = "x".repeat(Math.ceil(BYTES_PER_DIRECTORY / (6 * MEMORY_PER_ESTIMATED_BYTE)) + 1000);
    for (const id of ["ses_1", "ses_2", "ses_3"])
      sdk.emit("/w", "message.part.updated", {
        part: { id: `prt_${id}`, messageID: `msg_${id}`, sessionID: id, text: big },
      });
    // ses_1 is written again, so ses_2 is now the least recently written.
    sdk.emit("/w", "message.part.delta", {
      sessionID: "ses_1",
      messageID: "msg_ses_1",
      partID: "prt_ses_1",
      field: "text",
      delta: "!",
    });
    await idle();
    expect(Object.keys(store.part).sort()).toEqual(["msg_ses_1", "msg_ses_3"]);
  });

  it("a removed part or message discards its held deltas", async () => {
    const { store, sdk } = await ready();
    sdk.emit("/w", "message.part.delta", { messageID: "msg_1", partID: "prt_1", field: "text", delta: "stale" });
    sdk.emit("/w", "message.part.removed", { messageID: "msg_1", partID: "prt_1" });
    sdk.emit("/w", "message.part.updated", { part: { id: "prt_1", messageID: "msg_1", text: "new" } });
    expect(store.part.msg_1![0]!.text).toBe("new");
  });
});

describe("restart events, configuration updates and transactions", () => {
  it("a global disposal within 10 s of an update without project refresh is ignored, later it refreshes all", async () => {
    const { sync, sdk, owner } = start();
    await idle();
    component(owner).run(() => sync.child("/w"));
    await idle();
    const globalLoads = () => sdk.sidecar.callsOf("project.list").length;
    const directoryLoads = () => sdk.sidecar.callsOf("project.current").length;
    sdk.sidecar.on("global.config.update", {});
    await sync.updateConfig({ theme: "x" }, { refreshProjects: false });
    const [g, d] = [globalLoads(), directoryLoads()];
    clock.now += 9_000;
    sdk.emit("global", "global.disposed");
    await idle();
    expect([globalLoads(), directoryLoads()]).toEqual([g, d]);
    clock.now += 2_000;
    sdk.emit("global", "global.disposed");
    await idle();
    expect([globalLoads(), directoryLoads()]).toEqual([g + 1, d + 1]);
  });

  it("a transaction ignores restart events while it runs and re-reads only what changed", async () => {
    const { sync, sdk, owner } = start();
    await idle();
    component(owner).run(() => sync.child("/w"));
    await idle();
    const before = sync.data.provider;
    sdk.sidecar.on("global.config.get", { model: "new" });
    await sync.transaction(async () => {
      clock.now += 60_000;
      sdk.emit("/w", "server.instance.disposed");
      sdk.emit("global", "server.connected");
      await idle();
    });
    expect(sdk.sidecar.callsOf("project.current")).toHaveLength(1);
    expect(sync.data.config).toEqual({ model: "new" });
    // Unchanged providers keep their identity.
    expect(sync.data.provider).toBe(before);
  });

  it("an update with project refresh pauses the queue, bootstraps and then drains it", async () => {
    let release: () => void = () => undefined;
    const { sync, sdk, owner } = start();
    await idle();
    component(owner).run(() => sync.child("/w"));
    await idle();
    sdk.sidecar.on("global.config.update", () => new Promise((resolve) => (release = () => resolve({}))));
    const update = sync.updateConfig({ x: 1 });
    await idle();
    expect(sync.data.reload).toBe("pending");
    sdk.emit("/w", "server.instance.disposed");
    await idle();
    expect(sdk.sidecar.callsOf("project.current")).toHaveLength(1);
    release();
    await update;
    await idle();
    expect(sync.data.reload).toBeUndefined();
    expect(sdk.sidecar.callsOf("project.current")).toHaveLength(2);
  });

  it("a failed update clears the pending reload and passes the failure on", async () => {
    const { sync, sdk } = start();
    await idle();
    sdk.sidecar.on("global.config.update", () => serverError("rejected"));
    await expect(sync.updateConfig({ x: 1 })).rejects.toMatchObject({ data: { message: "rejected" } });
    expect(sync.data.reload).toBeUndefined();
  });
});

describe("refresh queue", () => {
  it("bootstraps at most two directories at a time", async () => {
    let running = 0;
    let most = 0;
    const waiters: (() => void)[] = [];
    const { sync, sdk, owner } = start();
    await idle();
    const c = component(owner);
    for (const d of ["/a", "/b", "/c", "/d", "/e"]) c.run(() => sync.child(d));
    await idle();
    sdk.sidecar.on("project.current", async () => {
      running++;
      most = Math.max(most, running);
      await new Promise<void>((resolve) => waiters.push(resolve));
      running--;
      return { id: "prj", worktree: "/" };
    });
    sdk.emit("global", "server.connected");
    for (let i = 0; i < 40 && (waiters.length || running || sync.pendingRefreshes()); i++) {
      await idle(4);
      waiters.splice(0).forEach((w) => w());
    }
    expect(sdk.sidecar.callsOf("project.current").length).toBe(10);
    expect(most).toBe(2);
  });
});

describe("directory store manager", () => {
  it("a 31st unpinned store disposes the least recently accessed, never a pinned or busy one", async () => {
    const { sync, owner } = start();
    await idle();
    const pinned = component(owner);
    pinned.run(() => sync.child("/pinned", { bootstrap: false }));
    clock.now += 1;
    for (let i = 0; i < MAX_DIRECTORY_STORES - 1; i++) {
      clock.now += 1;
      sync.child(`/d${i}`, { pin: false, bootstrap: false });
    }
    expect(sync.debug.cache().stores).toBe(30);
    clock.now += 1;
    sync.child("/new", { pin: false, bootstrap: false });
    expect(sync.has("/pinned")).toBe(true);
    expect(sync.has("/d0")).toBe(false);
    expect(sync.has("/d1")).toBe(true);
    expect(sync.has("/new")).toBe(true);
    expect(sync.debug.cache().stores).toBe(30);
  });

  it("a glance at another directory does not grow the stores past 30 when all are pinned", async () => {
    const { sync, owner } = start();
    await idle();
    const c = component(owner);
    for (let i = 0; i < MAX_DIRECTORY_STORES; i++) c.run(() => sync.child(`/p${i}`, { bootstrap: false }));
    const [store] = c.run(() => sync.child("/glance", { bootstrap: false }));
    expect(store.session).toEqual([]);
    expect(sync.has("/glance")).toBe(false);
    expect(sync.debug.cache()).toMatchObject({ stores: 30, pins: 30 });
  });

  it("a store idle for 20 minutes goes on the next access, and an unpinned owner lets it go", async () => {
    const { sync, owner } = start();
    await idle();
    const reader = component(owner);
    reader.run(() => sync.child("/old", { bootstrap: false }));
    setSessionPrefetch("/old", "ses_1", { limit: 20, complete: true });
    clock.now += IDLE_MS;
    sync.child("/now", { pin: false, bootstrap: false });
    expect(sync.has("/old")).toBe(true);
    reader.dispose();
    expect(sync.has("/old")).toBe(false);
    expect(getSessionPrefetch("/old", "ses_1")).toBeUndefined();
  });

  it("a store is not evicted while its bootstrap runs", async () => {
    let release: () => void = () => undefined;
    const { sync, sdk } = start();
    await idle();
    sdk.sidecar.on("project.current", () => new Promise((resolve) => (release = () => resolve({ id: "p" }))));
    sync.child("/busy", { pin: false });
    clock.now += IDLE_MS;
    sync.child("/other", { pin: false, bootstrap: false });
    expect(sync.has("/busy")).toBe(true);
    release();
    await idle();
    clock.now += IDLE_MS;
    sync.child("/third", { pin: false, bootstrap: false });
    expect(sync.has("/busy")).toBe(false);
  });

  it("disposal stops listening and clears every store", async () => {
    const { sync, sdk, dispose, owner } = start();
    await idle();
    const [store] = component(owner).run(() => sync.child("/w"));
    await idle();
    sdk.emit("/w", "message.part.updated", {
      part: { id: "prt_1", messageID: "msg_1", sessionID: "ses_1", text: "x" },
    });
    expect(store.part.msg_1).toBeDefined();
    dispose();
    expect(sdk.listeners()).toBe(0);
    expect(store.part.msg_1).toBeUndefined();
    expect(sync.has("/w")).toBe(false);
  });
});

describe("persisted directory caches", () => {
  it("keeps the branch and project metadata across a restart", async () => {
    const first = start((sdk) => sdk.sidecar.on("vcs.get", { branch: "feature" }));
    await idle();
    component(first.owner).run(() => first.sync.child("/w"));
    await idle();
    first.sync.project.meta("/w", { name: "Mine", icon: { color: "blue" } });
    first.sync.project.meta("/w", { icon: { emoji: "x" } });
    await new Promise((resolve) => setTimeout(resolve, 300));
    await idle();
    first.dispose();
    resetStores();
    resetStorages();
    const second = start((sdk) => sdk.sidecar.on("vcs.get", () => new Promise(() => undefined)));
    await idle();
    const [store] = component(second.owner).run(() => second.sync.child("/w"));
    await idle();
    expect(store.vcs).toEqual({ branch: "feature" });
    expect(store.projectMeta).toEqual({ name: "Mine", icon: { color: "blue", emoji: "x" } });
  });

  it("keeps a value in memory, with a warning, when its store cannot be opened", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const sdk = fakeSDK();
    answerBootstraps(sdk.sidecar);
    let sync!: GlobalSync;
    const dispose = createRoot((d) => {
      sync = createGlobalSync({
        sdk,
        storage: {
          storage: () => {
            throw new Error("no store");
          },
        },
        now: () => clock.now,
      });
      return d;
    });
    await idle();
    const [store] = sync.child("/w", { pin: false, bootstrap: false });
    sync.project.icon("/w", "icon.png");
    expect(store.icon).toBe("icon.png");
    expect(warn).toHaveBeenCalledWith("Falling back to memory icon cache", expect.anything());
    expect(warn).toHaveBeenCalledWith("Falling back to memory globalSync.project cache", expect.anything());
    dispose();
  });
});
