import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { resetStorages } from "../shell/persist/lifecycle";
import { resetStores } from "../shell/persist/store";
import { installFakeHost } from "../shell/testing/fake-host";
import { reply, type FakeCall } from "../sdk/testing/fake-sidecar";
import { getSessionPrefetch, resetSessionPrefetch, setSessionPrefetch } from "./prefetch";
import { createSync, type Sync } from "./sync";
import { serverError, type FakeSDK } from "./testing/fake-sdk";
import { clock, component, disposeAll, idle, startGlobalSync } from "./testing/harness";
import type { MessageInfo, MessagePart } from "./types";

vi.mock("../kit/toast", () => ({ showToast: vi.fn() }));

beforeEach(() => {
  installFakeHost();
  resetStores();
  resetStorages();
  resetSessionPrefetch();
});
afterEach(() => {
  disposeAll();
  vi.restoreAllMocks();
});

const pad = (i: number) => String(i).padStart(3, "0");
const message = (session: string, i: number): { info: MessageInfo; parts: MessagePart[] } => ({
  info: { id: `msg_${session}_${pad(i)}`, sessionID: session, role: "user", time: { created: i } },
  parts: [{ id: `prt_${session}_${pad(i)}`, messageID: `msg_${session}_${pad(i)}`, sessionID: session, text: `m${i}` }],
});

/** Serves `count` messages per session in pages from the newest back, as the sidecar does. */
function servePages(sdk: FakeSDK, count: number, hold?: (call: FakeCall) => Promise<void> | void) {
  sdk.sidecar.on("session.messages", async (call: FakeCall) => {
    await hold?.(call);
    const session = call.path.sessionID!;
    const all = Array.from({ length: count }, (_, i) => message(session, i));
    const before = call.query.get("before");
    const end = before ? all.findIndex((m) => m.info.id === before) : all.length;
    const limit = Number(call.query.get("limit"));
    const begin = Math.max(0, end - limit);
    return reply(all.slice(begin, end), 200, begin > 0 ? { "x-next-cursor": all[begin]!.info.id } : {});
  });
  sdk.sidecar.on("session.get", ({ path }: FakeCall) => ({ id: path.sessionID, time: { created: 1, updated: 1 } }));
}

async function mount(configure: (sdk: FakeSDK) => void = () => undefined) {
  const started = startGlobalSync(configure);
  await idle();
  const view = component(started.owner);
  const ctx: Sync = view.run(() =>
    createSync({
      global: started.sync,
      directory: "/w",
      client: started.sdk.createClient({ directory: "/w", throwOnError: true }),
      createClient: started.sdk.createClient,
      now: () => clock.now,
    }),
  );
  await idle();
  return { ...started, ctx, view };
}

const ids = (list: { id: string }[] | undefined) => (list ?? []).map((m) => m.id);
const messagesOf = (sdk: FakeSDK, session?: string) =>
  sdk.sidecar.callsOf("session.messages").filter((c) => !session || c.path.sessionID === session);

describe("message pages", () => {
  it("pages of 20 follow the cursor until the history is complete", async () => {
    const { ctx, sdk } = await mount((sdk) => servePages(sdk, 45));
    await ctx.session.sync("ses_a");
    expect(ctx.data.message.ses_a).toHaveLength(20);
    expect(ctx.data.message.ses_a![0]!.id).toBe("msg_ses_a_025");
    expect(ctx.session.history.more("ses_a")).toBe(true);
    await ctx.session.history.loadMore("ses_a");
    await ctx.session.history.loadMore("ses_a");
    expect(ids(ctx.data.message.ses_a)).toEqual(Array.from({ length: 45 }, (_, i) => `msg_ses_a_${pad(i)}`));
    expect(ctx.data.part["msg_ses_a_000"]![0]!.text).toBe("m0");
    expect(ctx.session.history.more("ses_a")).toBe(false);
    await ctx.session.history.loadMore("ses_a");
    expect(messagesOf(sdk)).toHaveLength(3);
    expect(getSessionPrefetch("/w", "ses_a")).toMatchObject({ limit: 45, complete: true });
  });

  it("a second sync makes no requests; force loads again and keeps unchanged records", async () => {
    const { ctx, sdk } = await mount((sdk) => servePages(sdk, 5));
    await Promise.all([ctx.session.sync("ses_a"), ctx.session.sync("ses_a")]);
    expect(messagesOf(sdk)).toHaveLength(1);
    expect(sdk.sidecar.callsOf("session.get")).toHaveLength(1);
    await ctx.session.sync("ses_a");
    expect(messagesOf(sdk)).toHaveLength(1);
    const first = ctx.data.message.ses_a![0];
    await ctx.session.sync("ses_a", { force: true });
    expect(messagesOf(sdk)).toHaveLength(2);
    expect(ctx.data.message.ses_a![0]).toBe(first);
  });

  it("a sync of another session aborts the running load without an error, and it sets nothing", async () => {
    let releaseA: () => void = () => undefined;
    const { ctx, sdk } = await mount((sdk) =>
      servePages(sdk, 3, (call) =>
        call.path.sessionID === "ses_a" ? new Promise<void>((resolve) => (releaseA = resolve)) : undefined,
      ),
    );
    const a = ctx.session.sync("ses_a");
    await idle();
    await ctx.session.sync("ses_b");
    releaseA();
    await expect(a).resolves.toBeUndefined();
    expect(messagesOf(sdk, "ses_a")[0]!.request.signal.aborted).toBe(true);
    expect(ctx.data.message.ses_a).toBeUndefined();
    expect(ctx.data.message.ses_b).toHaveLength(3);
    expect(ctx.session.history.loading("ses_a")).toBe(false);
  });

  it("A, then B, then A again while A's record still loads: A ends with its messages", async () => {
    let releaseRecord: () => void = () => undefined;
    let firstPage = true;
    const { ctx, sdk } = await mount((sdk) => {
      servePages(sdk, 3, (call) =>
        call.path.sessionID === "ses_a" && firstPage
          ? ((firstPage = false),
            new Promise<void>((_, reject) =>
              call.request.signal.addEventListener("abort", () => reject(new DOMException("aborted", "AbortError"))),
            ))
          : undefined,
      );
      sdk.sidecar.on("session.get", ({ path }: FakeCall) =>
        path.sessionID === "ses_a"
          ? new Promise((resolve) => (releaseRecord = () => resolve({ id: "ses_a", time: { created: 1 } })))
          : { id: path.sessionID, time: { created: 1 } },
      );
    });
    const first = ctx.session.sync("ses_a");
    await idle();
    await ctx.session.sync("ses_b");
    const again = ctx.session.sync("ses_a");
    releaseRecord();
    await Promise.all([first, again]);
    expect(ids(ctx.data.message.ses_a)).toEqual(["msg_ses_a_000", "msg_ses_a_001", "msg_ses_a_002"]);
    expect(messagesOf(sdk, "ses_a")).toHaveLength(2);
    expect(ctx.session.history.loading("ses_a")).toBe(false);
  });

  it("a session evicted while its messages load receives nothing from that load", async () => {
    let release: () => void = () => undefined;
    const { ctx } = await mount((sdk) => servePages(sdk, 3, () => new Promise<void>((resolve) => (release = resolve))));
    const load = ctx.session.sync("ses_a");
    await idle();
    ctx.session.evict("ses_a");
    release();
    await load;
    expect(ctx.data.message.ses_a).toBeUndefined();
    expect(ctx.session.history.more("ses_a")).toBe(false);
  });

  it("a failed page reaches the caller", async () => {
    const { ctx } = await mount((sdk) => {
      servePages(sdk, 1);
      sdk.sidecar.on("session.messages", () => serverError("gone"));
    });
    await expect(ctx.session.sync("ses_a")).rejects.toMatchObject({ data: { message: "gone" } });
    expect(ctx.session.history.loading("ses_a")).toBe(false);
  });

  it("adopts a page fetched in advance instead of fetching it again", async () => {
    const { ctx, sdk } = await mount((sdk) => servePages(sdk, 30));
    ctx.set("message", "ses_a", [message("ses_a", 0).info]);
    ctx.set("session", [{ id: "ses_a" }]);
    setSessionPrefetch("/w", "ses_a", { limit: 20, cursor: "msg_ses_a_010", complete: false });
    await ctx.session.sync("ses_a");
    expect(messagesOf(sdk)).toHaveLength(0);
    expect(ctx.session.history.more("ses_a")).toBe(true);
  });
});

describe("a page and the stream", () => {
  const info = (id: string, created: number) => ({ id, sessionID: "ses_a", role: "assistant", time: { created } });
  const part = (messageID: string, text: string) => ({ id: `prt_${messageID}`, messageID, sessionID: "ses_a", text });
  const delta = (sdk: FakeSDK, messageID: string, text: string) =>
    sdk.emit("/w", "message.part.delta", {
      sessionID: "ses_a",
      messageID,
      partID: `prt_${messageID}`,
      field: "text",
      delta: text,
    });

  type Row = {
    name: string;
    /** What the store holds before the page is asked for (the first, unheld page). */
    before?: { info: ReturnType<typeof info>; parts: ReturnType<typeof part>[] }[];
    /** Events while the page is on the way. */
    during: (sdk: FakeSDK) => void;
    /** What the page answers (the sidecar's snapshot). */
    page: { info: ReturnType<typeof info>; parts: ReturnType<typeof part>[] }[];
    messages: string[];
    texts: Record<string, string>;
  };
  const rows: Row[] = [
    {
      name: "a message that started after the snapshot stays listed",
      during: (sdk) => {
        sdk.emit("/w", "message.updated", { info: info("msg_2", 2) });
        sdk.emit("/w", "message.part.updated", { part: part("msg_2", "new") });
      },
      page: [{ info: info("msg_1", 1), parts: [part("msg_1", "old")] }],
      messages: ["msg_1", "msg_2"],
      texts: { msg_1: "old", msg_2: "new" },
    },
    {
      name: "a delta after the snapshot gives snapshot + delta",
      during: (sdk) => delta(sdk, "msg_1", " there!"),
      page: [{ info: info("msg_1", 1), parts: [part("msg_1", "Hi")] }],
      messages: ["msg_1"],
      texts: { msg_1: "Hi there!" },
    },
    // Two fragments held while the page loads; the page was taken before, between or after them.
    ...[
      ["before", "Hi"],
      ["between", "Hi the"],
      ["after", "Hi there!"],
    ].map(([when, text]): Row => ({
      name: `held fragments are applied once when the page was taken ${when} them`,
      during: (sdk) => {
        delta(sdk, "msg_1", " the");
        delta(sdk, "msg_1", "re!");
      },
      page: [{ info: info("msg_1", 1), parts: [part("msg_1", text!)] }],
      messages: ["msg_1"],
      texts: { msg_1: "Hi there!" },
    })),
    {
      name: "a forced re-sync never shortens streamed text",
      before: [{ info: info("msg_1", 1), parts: [part("msg_1", "Hi")] }],
      during: (sdk) => delta(sdk, "msg_1", " there!"),
      page: [{ info: info("msg_1", 1), parts: [part("msg_1", "Hi")] }],
      messages: ["msg_1"],
      texts: { msg_1: "Hi there!" },
    },
    {
      name: "a message the stream removed does not come back with the page",
      before: [
        { info: info("msg_1", 1), parts: [part("msg_1", "a")] },
        { info: info("msg_2", 2), parts: [part("msg_2", "b")] },
      ],
      during: (sdk) => sdk.emit("/w", "message.removed", { sessionID: "ses_a", messageID: "msg_2" }),
      page: [
        { info: info("msg_1", 1), parts: [part("msg_1", "a")] },
        { info: info("msg_2", 2), parts: [part("msg_2", "b")] },
      ],
      messages: ["msg_1"],
      texts: { msg_1: "a" },
    },
  ];

  it.each(rows)("$name", async (row) => {
    let gate: (() => void) | undefined;
    let answer = row.before ?? [];
    const { ctx, sdk } = await mount((sdk) => {
      sdk.sidecar.on("session.get", { id: "ses_a", time: { created: 1, updated: 1 } });
      sdk.sidecar.on("session.messages", async () => {
        const served = answer;
        if (gate === undefined) await new Promise<void>((resolve) => (gate = resolve));
        return served;
      });
    });
    if (row.before) {
      gate = () => undefined;
      await ctx.session.sync("ses_a");
      gate = undefined;
    }
    answer = row.page;
    const load = ctx.session.sync("ses_a", { force: true });
    await idle();
    expect(gate).toBeDefined();
    row.during(sdk);
    gate!();
    await load;
    expect(ids(ctx.data.message.ses_a)).toEqual(row.messages);
    for (const [id, text] of Object.entries(row.texts)) expect(ctx.data.part[id]![0]!.text).toBe(text);
    // Later deltas continue the merged text without a gap or a repeat.
    delta(sdk, "msg_1", "+");
    expect(ctx.data.part.msg_1![0]!.text).toBe(row.texts.msg_1 + "+");
  });
});

describe("optimistic messages", () => {
  it("stay visible until a page holds them with all their parts, then are replaced", async () => {
    let served = 0;
    const { ctx, sdk } = await mount((sdk) => servePages(sdk, 2));
    const mine = { id: "msg_ses_a_009", sessionID: "ses_a", role: "user", time: { created: 9 } };
    const parts = [
      { id: "prt_x2", messageID: mine.id, sessionID: "ses_a", text: "b" },
      { id: "prt_x1", messageID: mine.id, sessionID: "ses_a", text: "a" },
    ];
    ctx.session.optimistic.add(undefined, "ses_a", mine, parts);
    expect(ids(ctx.data.part[mine.id])).toEqual(["prt_x2", "prt_x1"]);
    await ctx.session.sync("ses_a");
    expect(ids(ctx.data.message.ses_a)).toEqual(["msg_ses_a_000", "msg_ses_a_001", mine.id]);
    // The sidecar now has the message with one of its parts and one of its own.
    sdk.sidecar.on("session.messages", () => {
      served++;
      const confirmed = {
        info: { ...mine, agent: "build" },
        parts: served === 1 ? [parts[0], { id: "prt_y", messageID: mine.id, sessionID: "ses_a" }] : parts,
      };
      return [message("ses_a", 0), message("ses_a", 1), confirmed];
    });
    await ctx.session.sync("ses_a", { force: true });
    expect(ids(ctx.data.part[mine.id])).toEqual(["prt_x2", "prt_x1", "prt_y"]);
    const kept = ctx.data.message.ses_a![0];
    await ctx.session.sync("ses_a", { force: true });
    expect(ctx.data.message.ses_a![2]!.agent).toBe("build");
    expect(ctx.data.message.ses_a![0]).toBe(kept);
    // Confirmed: a later page without it no longer brings it back.
    sdk.sidecar.on("session.messages", () => [message("ses_a", 0)]);
    const before = messagesOf(sdk).length;
    await ctx.session.sync("ses_a", { force: true });
    expect(messagesOf(sdk).length).toBe(before + 1);
    expect(ids(ctx.data.message.ses_a)).toEqual(["msg_ses_a_000"]);
  });

  it("confirmed by the stream and then removed, it comes back with neither a forced sync nor older pages", async () => {
    const { ctx, sdk } = await mount((sdk) => servePages(sdk, 25));
    await ctx.session.sync("ses_a");
    const mine = { id: "msg_ses_a_999", sessionID: "ses_a", role: "user", time: { created: 999 } };
    ctx.session.optimistic.add(undefined, "ses_a", mine, [{ id: "prt_m", messageID: mine.id, sessionID: "ses_a" }]);
    sdk.emit("/w", "message.updated", { info: { ...mine, agent: "build" } });
    sdk.emit("/w", "message.removed", { sessionID: "ses_a", messageID: mine.id });
    expect(ids(ctx.data.message.ses_a)).not.toContain(mine.id);
    await ctx.session.sync("ses_a", { force: true });
    await ctx.session.history.loadMore("ses_a");
    expect(ids(ctx.data.message.ses_a)).toHaveLength(25);
    expect(ids(ctx.data.message.ses_a)).not.toContain(mine.id);
    expect(ctx.data.part[mine.id]).toBeUndefined();
  });

  it("a message the stream confirmed is not brought back by a page that lacks it", async () => {
    const { ctx, sdk } = await mount((sdk) => servePages(sdk, 2));
    await ctx.session.sync("ses_a");
    const mine = { id: "msg_ses_a_999", sessionID: "ses_a", role: "user", time: { created: 999 } };
    ctx.session.optimistic.add(undefined, "ses_a", mine, [{ id: "prt_m", messageID: mine.id, sessionID: "ses_a" }]);
    sdk.emit("/w", "message.updated", { info: mine });
    // The sidecar dropped it meanwhile (a reverted prompt): the page is the truth.
    await ctx.session.sync("ses_a", { force: true });
    expect(ids(ctx.data.message.ses_a)).toEqual(["msg_ses_a_000", "msg_ses_a_001"]);
  });

  it("addOptimisticMessage builds the user message; remove takes it and its parts away", async () => {
    const { ctx } = await mount();
    ctx.session.addOptimisticMessage("msg_1", "ses_a", "build", { providerID: "p", modelID: "m" }, undefined, [
      { id: "prt_1", messageID: "msg_1" },
    ]);
    expect(ctx.data.message.ses_a).toEqual([
      expect.objectContaining({ id: "msg_1", role: "user", agent: "build", time: { created: clock.now } }),
    ]);
    ctx.session.optimistic.remove(undefined, "ses_a", "msg_1");
    expect(ctx.data.message.ses_a).toEqual([]);
    expect(ctx.data.part.msg_1).toBeUndefined();
  });
});

describe("session cache eviction", () => {
  it("opening a 41st session evicts the least recently touched one, never the open one", async () => {
    const { ctx, sync } = await mount((sdk) => servePages(sdk, 1));
    for (let i = 0; i < 41; i++) await ctx.session.sync(`ses_${pad(i)}`);
    expect(ctx.data.message.ses_000).toBeUndefined();
    expect(ctx.data.message.ses_001).toHaveLength(1);
    expect(ctx.data.message.ses_040).toHaveLength(1);
    expect(sync.data.session_todo.ses_000).toBeUndefined();
  });

  it("more than 30 directories: the least recent one's sessions are evicted from its store", async () => {
    const { ctx, sync } = await mount((sdk) => servePages(sdk, 1));
    await ctx.session.sync("ses_a", { directory: "/d0" });
    const [first] = sync.child("/d0", { pin: false, bootstrap: false });
    expect(first.message.ses_a).toHaveLength(1);
    for (let i = 1; i <= 30; i++) await ctx.session.sync("ses_a", { directory: `/d${i}` });
    expect(first.message.ses_a).toBeUndefined();
  });
});

describe("the open session and trims", () => {
  const HOUR = 3600_000;
  // Five newer roots fill the default limit; ses_old, opened by a link, is older than all of them.
  const listed = () =>
    Array.from({ length: 5 }, (_, i) => ({
      id: `ses_${pad(i + 1)}`,
      time: { created: clock.now - (10 + i) * HOUR, updated: clock.now - (10 + i) * HOUR },
    }));

  it("keeps its messages across another session's update, server.connected and session.fetch", async () => {
    const { ctx, sdk, sync } = await mount((sdk) => {
      servePages(sdk, 3);
      sdk.sidecar.on("session.list", () => listed());
    });
    await ctx.session.sync("ses_old");
    expect(ctx.data.message.ses_old).toHaveLength(3);
    const disturbances: [string, () => Promise<void> | void][] = [
      ["another session's update", () => sdk.emit("/w", "session.updated", { info: listed()[0] })],
      ["server.connected", () => sdk.emit("global", "server.connected")],
      ["session.fetch", () => ctx.session.fetch()],
    ];
    for (const [name, disturb] of disturbances) {
      await disturb();
      await idle();
      expect({ name, ids: ids(ctx.data.message.ses_old) }).toEqual({
        name,
        ids: ["msg_ses_old_000", "msg_ses_old_001", "msg_ses_old_002"],
      });
      expect(ctx.data.part.msg_ses_old_002).toHaveLength(1);
    }
    // An unopened session cut by the same trims loses its data.
    sdk.emit("/w", "message.updated", { info: { id: "msg_x", sessionID: "ses_000" } });
    sdk.emit("/w", "session.updated", { info: listed()[1] });
    expect(ctx.data.message.ses_000).toBeUndefined();
    // When the view goes, what is neither listed nor kept goes with it.
    const [store] = sync.child("/w", { pin: false, bootstrap: false });
    ctx.session.evict("ses_old");
    expect(store.message.ses_old).toBeUndefined();
  });

  it("once its view is disposed, the next trim lets the cut session go and keeps listed ones", async () => {
    const { ctx, sdk, sync, view } = await mount((sdk) => {
      servePages(sdk, 2);
      sdk.sidecar.on("session.list", () => listed());
    });
    await ctx.session.sync("ses_old");
    await ctx.session.sync("ses_001");
    const [store] = sync.child("/w", { pin: false, bootstrap: false });
    view.dispose();
    sdk.emit("/w", "session.updated", { info: listed()[2] });
    expect(store.message.ses_old).toBeUndefined();
    expect(store.message.ses_001).toHaveLength(2);
  });
});

describe("stores of other directories", () => {
  it("35 directories synced: at most 30 stores, and only the context's own pin once the syncs end", async () => {
    const { ctx, sync } = await mount((sdk) => servePages(sdk, 1));
    for (let i = 0; i < 35; i++) {
      clock.now += 1;
      await ctx.session.sync("ses_a", { directory: `/d${i}` });
    }
    await idle();
    expect(sync.debug.cache().stores).toBeLessThanOrEqual(30);
    expect(sync.debug.cache().pins).toBe(1);
    // A directory whose store went is made again by the next sync, and serves it.
    await ctx.session.sync("ses_b", { directory: "/d0" });
    const [again] = sync.child("/d0", { pin: false, bootstrap: false });
    expect(again.message.ses_b).toHaveLength(1);
  });

  it("a store stays pinned while a sync for it runs", async () => {
    let release: () => void = () => undefined;
    const { ctx, sync } = await mount((sdk) =>
      servePages(sdk, 1, () => new Promise<void>((resolve) => (release = resolve))),
    );
    const running = ctx.session.sync("ses_a", { directory: "/other" });
    await idle();
    expect(sync.debug.cache().pins).toBe(2);
    release();
    await running;
    await idle();
    expect(sync.debug.cache().pins).toBe(1);
  });
});

describe("sessions, diffs and todos", () => {
  it("diff and todo make one request per session until forced, and share todos with the global store", async () => {
    const { ctx, sdk, sync } = await mount((sdk) =>
      sdk.sidecar.on("session.diff", [{ file: "a.ts" }]).on("session.todo", [{ id: "t1", content: "x" }]),
    );
    await Promise.all([ctx.session.diff("ses_a"), ctx.session.diff("ses_a")]);
    await ctx.session.diff("ses_a");
    expect(sdk.sidecar.callsOf("session.diff")).toHaveLength(1);
    await ctx.session.diff("ses_a", { force: true });
    expect(sdk.sidecar.callsOf("session.diff")).toHaveLength(2);
    expect(ctx.data.session_diff.ses_a).toEqual([{ file: "a.ts" }]);
    await ctx.session.todo("ses_a");
    await ctx.session.todo("ses_a");
    expect(sdk.sidecar.callsOf("session.todo")).toHaveLength(1);
    expect(sync.data.session_todo.ses_a).toEqual([{ id: "t1", content: "x" }]);
  });

  it("fetch raises the limit and keeps the newest sessions by id", async () => {
    const { ctx } = await mount((sdk) =>
      sdk.sidecar.on("session.list", () => Array.from({ length: 30 }, (_, i) => ({ id: `ses_${pad(i)}` }))),
    );
    await ctx.session.fetch();
    expect(ctx.data.limit).toBe(15);
    expect(ids(ctx.data.session)).toEqual(Array.from({ length: 15 }, (_, i) => `ses_${pad(i + 15)}`));
    expect(ctx.session.more()).toBe(true);
  });

  it("fetch asks for roots, drops archived and child sessions of the answer and trims like the bootstrap", async () => {
    const old = (i: number) => ({ created: i, updated: i });
    const { ctx, sdk } = await mount((sdk) =>
      sdk.sidecar.on("session.list", () => [
        ...Array.from({ length: 20 }, (_, i) => ({ id: `ses_${pad(i)}`, time: old(i + 10) })),
        { id: "ses_900", time: { ...old(999), archived: 1000 } },
        { id: "ses_901", parentID: "ses_019", time: old(999) },
        { id: "ses_902", parentID: "ses_001", time: old(999) },
      ]),
    );
    await ctx.session.fetch();
    const asked = sdk.sidecar.callsOf("session.list").at(-1)!;
    expect(asked.query.get("roots")).toBe("true");
    expect(asked.query.get("limit")).toBe("65");
    expect(ids(ctx.data.session)).toEqual(Array.from({ length: 15 }, (_, i) => `ses_${pad(i + 5)}`));
    expect(ctx.data.sessionTotal).toBe(20);
  });

  it("a failed archive rejects and keeps the session listed; a good one removes it", async () => {
    const { ctx, sdk } = await mount();
    ctx.set("session", [{ id: "ses_a" }]);
    sdk.sidecar.on("session.update", () => serverError("nope"));
    await expect(ctx.session.archive("ses_a")).rejects.toBeDefined();
    expect(ids(ctx.data.session)).toEqual(["ses_a"]);
    sdk.sidecar.on("session.update", ({ body }: FakeCall) => ({ id: "ses_a", time: (body as any).time }));
    await ctx.session.archive("ses_a");
    expect(ctx.data.session).toEqual([]);
    expect(sdk.sidecar.callsOf("session.update")[1]!.body).toEqual({ time: { archived: clock.now } });
  });

  it("absolute joins the directory and a path without a doubled slash", async () => {
    const { ctx } = await mount();
    expect(ctx.absolute("src/a.ts")).toBe("/w/src/a.ts");
    expect(ctx.absolute("/src/a.ts")).toBe("/w/src/a.ts");
  });
});

describe("fallback store", () => {
  it("a directory whose store cannot be had is served read-only and empty", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    const started = startGlobalSync();
    await idle();
    const ctx = component(started.owner).run(() =>
      createSync({
        global: started.sync,
        directory: "",
        client: started.sdk.client,
        createClient: started.sdk.createClient,
      }),
    );
    expect(ctx.data).toMatchObject({ status: "loading", limit: 5, session: [] });
    expect(warn).toHaveBeenCalledWith(
      "Falling back to empty sync child store",
      expect.objectContaining({ directory: "" }),
    );
  });
});
