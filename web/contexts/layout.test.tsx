import { cleanup, render } from "@solidjs/testing-library";
import { createSignal, For } from "solid-js";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { base64Encode } from "../shell/base64";
import { BEFORE_CLOSE_EVENT, installFlushHooks, resetStorages, storageFor } from "../shell/persist/lifecycle";
import { DEFAULT_STORE, GLOBAL_STORE, workspaceStorage } from "../shell/persist/names";
import { resetStores } from "../shell/persist/store";
import { installFakeHost, settle, type FakeHost } from "../shell/testing/fake-host";
import { createPlatform } from "../shell/platform";
import { PlatformProvider } from "../shell/platform-context";
import { ServerProvider } from "../server/server";
import { LOCAL_SERVER } from "../server/testing/fixtures";
import { GlobalSyncContext, type GlobalSync } from "../sync/global-sync";
import { disposeAll, startGlobalSync } from "../sync/testing/harness";
import type { FakeSDK } from "../sync/testing/fake-sdk";
import {
  defaultLayout,
  getAvatarColors,
  LayoutProvider,
  migrateLayout,
  resolveRoot,
  useLayout,
  type Layout,
} from "./layout";
import { serverError } from "../sync/testing/fake-sdk";
import { PROJECT_COLORS } from "./layout-projects";

const storage = { storage: storageFor };
const S = base64Encode("/home/me/app");
let host: FakeHost;
let layout: Layout;
let views: Record<string, ReturnType<Layout["view"]>>;
let tabs: Record<string, ReturnType<Layout["tabs"]>>;
const [keys, setKeys] = createSignal<string[]>([]);

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(1_000_000);
  host = installFakeHost();
  resetStores();
  resetStorages();
  setKeys([]);
  views = {};
  tabs = {};
});
afterEach(async () => {
  cleanup();
  disposeAll();
  // Saves left running by one test must end before the next test's host is there.
  await vi.advanceTimersByTimeAsync(1_000);
  await settle(200);
  vi.clearAllTimers();
  vi.useRealTimers();
});

/**
 * Mounts the context below the server list and the sync store as the
 * application does; `use(key)` then opens a session view as a screen would.
 */
async function mount(stored?: object, configure?: (sdk: FakeSDK) => void): Promise<{ sdk: FakeSDK; sync: GlobalSync }> {
  if (stored)
    host.store.files.set(GLOBAL_STORE, { ...host.store.files.get(GLOBAL_STORE), layout: JSON.stringify(stored) });
  const { sdk, sync } = startGlobalSync(configure);
  function Probe() {
    layout = useLayout();
    return (
      <For each={keys()}>
        {(key) => {
          views[key] = layout.view(key);
          tabs[key] = layout.tabs(key);
          return null;
        }}
      </For>
    );
  }
  const platform = { ...createPlatform(), fetch: sdk.sidecar.fetch };
  layout = undefined!;
  render(() => (
    <PlatformProvider value={platform}>
      <ServerProvider servers={[LOCAL_SERVER]} defaultServer="sidecar">
        <GlobalSyncContext value={sync}>
          <LayoutProvider storage={storage}>
            <Probe />
          </LayoutProvider>
        </GlobalSyncContext>
      </ServerProvider>
    </PlatformProvider>
  ));
  // The sync store answers its first reads before the layout mounts.
  for (let round = 0; round < 50 && !layout; round++) await vi.advanceTimersByTimeAsync(0);
  expect(layout).toBeDefined();
  await settle(50);
  return { sdk, sync };
}

async function use(key: string) {
  setKeys([...keys(), key]);
  await settle(5);
}

async function saved(): Promise<any> {
  await vi.advanceTimersByTimeAsync(300);
  return JSON.parse(String(host.store.files.get(GLOBAL_STORE)?.layout));
}

describe("groups stored as null or as the wrong kind", () => {
  it.each([null, 5, "x", [1]])("%j in every group: the context starts on the defaults and saves them", async (bad) => {
    const groups = [
      "sidebar",
      "terminal",
      "review",
      "fileTree",
      "session",
      "mobileSidebar",
      "sessionTabs",
      "sessionView",
    ];
    await mount(Object.fromEntries(groups.map((g) => [g, bad])));
    const key = `${S}/s1`;
    await use(key);
    expect([layout.sidebar.width(), layout.terminal.height(), layout.session.width()]).toEqual([344, 280, 600]);
    expect(tabs[key]!.tabs()).toEqual({ all: [] });
    layout.terminal.resize(300);
    tabs[key]!.open("a");
    const written = await saved();
    expect(written.sidebar).toEqual({ opened: false, width: 344, workspaces: {}, workspacesDefault: false });
    expect(written.terminal.height).toBe(300);
    expect(written.sessionTabs[key].all).toEqual(["a"]);
  });
});

describe("migrateLayout", () => {
  it.each([
    [
      "sidebar workspaces true",
      { sidebar: { workspaces: true } },
      { sidebar: { workspaces: {}, workspacesDefault: true } },
    ],
    [
      "file tree on an old tab at 260",
      { fileTree: { opened: false, width: 260, tab: "files" } },
      { fileTree: { opened: true, width: 344, tab: "changes" } },
    ],
    [
      "file tree too wide",
      { fileTree: { width: 900, tab: "x" } },
      { fileTree: { opened: true, width: 480, tab: "changes" } },
    ],
    [
      "file tree width not a number",
      { fileTree: { width: "w" } },
      { fileTree: { opened: true, width: 344, tab: "changes" } },
    ],
    ["session too narrow", { session: { width: 300 } }, { session: { width: 450 } }],
    ["session width not a number", { session: {} }, { session: { width: 600 } }],
    [
      "review takes the stored file tree's opened",
      { review: {}, fileTree: { opened: false, tab: "all" } },
      { review: { panelOpened: false } },
    ],
    [
      "tabs: non-text ids dropped, file tabs normalised and de-duplicated",
      {
        sessionTabs: {
          [`${S}/s1`]: { all: ["review", 7, "file:///home/me/app/a b.ts", "file://a%20b.ts"], active: 3 },
        },
      },
      { sessionTabs: { [`${S}/s1`]: { all: ["review", "file://a%20b.ts"] } } },
    ],
  ])("%s", (_, stored, expected) => {
    const out = migrateLayout(structuredClone(stored)) as any;
    expect(out).toMatchObject(expected);
    if ("sessionTabs" in expected) expect(out.sessionTabs[`${S}/s1`]).not.toHaveProperty("active");
  });

  it("answers the very same record when nothing changes", () => {
    const record = {
      ...defaultLayout(),
      sessionTabs: { [`${S}/s1`]: { all: ["file://a.ts"], active: "file://a.ts" } },
    };
    expect(migrateLayout(record)).toBe(record);
  });
});

describe("Layout", () => {
  it("clamps widths and creates absent groups with their defaults", async () => {
    await mount({ sidebar: { workspaces: true } });
    layout.fileTree.resize(100);
    expect(layout.fileTree.width()).toBe(200);
    layout.fileTree.resize(900);
    layout.session.resize(300);
    expect(layout.sidebar.workspaces("/any")()).toBe(true);
    layout.sidebar.toggleWorkspaces("/any");
    const record = await saved();
    expect(record.fileTree).toEqual({ opened: true, width: 480, tab: "changes" });
    expect(record.session).toEqual({ width: 450 });
    expect(record.sidebar.workspaces).toEqual({ "/any": false });
  });

  // start tabs, action, expected tabs
  it.each([
    [{ all: ["a", "b", "c"], active: "b" }, ["close", "b"], { all: ["a", "c"], active: "a" }],
    [{ all: ["a", "b", "c"], active: "a" }, ["close", "a"], { all: ["b", "c"], active: "b" }],
    [{ all: ["a", "b"], active: "a" }, ["close", "b"], { all: ["a"], active: "a" }],
    [{ all: ["a"], active: "a" }, ["close", "a"], { all: [] }],
    [{ all: ["a", "b"], active: "review" }, ["close", "review"], { all: ["a", "b"], active: "a" }],
    [{ all: ["a", "b"], active: "b" }, ["close", "review"], { all: ["a", "b"], active: "b" }],
    [{ all: ["a"], active: "a" }, ["open", "review"], { all: ["a"], active: "review" }],
    [{ all: ["a", "context"], active: "a" }, ["open", "context"], { all: ["context", "a"], active: "context" }],
    [{ all: ["a", "b"], active: "b" }, ["open", "a"], { all: ["a", "b"], active: "a" }],
    [
      { all: ["a"], active: "a" },
      ["open", "file:///home/me/app/x y.ts"],
      { all: ["a", "file://x%20y.ts"], active: "file://x%20y.ts" },
    ],
    [{ all: ["a", "b", "c"], active: "a" }, ["move", "c", 0], { all: ["c", "a", "b"], active: "a" }],
  ])("tabs %j, %j → %j", async (start, [action, tab, index], expected) => {
    const key = `${S}/s1`;
    await mount({ sessionTabs: { [key]: start } });
    await use(key);
    const t = tabs[key]!;
    if (action === "move") t.move(tab as string, index as number);
    else t[action as "open" | "close"](tab as string);
    expect(t.tabs()).toEqual(expected);
  });

  it("creates tabs on setActive and keeps review out of the list", async () => {
    await mount();
    await use(`${S}/s2`);
    tabs[`${S}/s2`]!.setActive("context");
    tabs[`${S}/s2`]!.setAll(["review", "a", "a", "file:///home/me/app/b.ts"]);
    expect(tabs[`${S}/s2`]!.tabs()).toEqual({ all: ["a", "file://b.ts"], active: "context" });
  });

  it("answers a pending message up to two minutes old, once", async () => {
    await mount();
    layout.pendingMessage.set("k", "msg_1", "smooth");
    vi.advanceTimersByTime(120_000);
    expect(layout.pendingMessage.consume("k")).toEqual({ id: "msg_1", behavior: "smooth" });
    expect(layout.pendingMessage.consume("k")).toBeUndefined();
    layout.pendingMessage.set("k", "msg_2");
    vi.advanceTimersByTime(180_000);
    expect(layout.pendingMessage.consume("k")).toBeUndefined();
    expect(layout.current.sessionView.k).not.toHaveProperty("pendingMessage");
  });

  it("writes scroll snapshots 250 ms after the last change", async () => {
    const key = `${S}/s1`;
    await mount({ sessionView: { [key]: { scroll: { review: { x: 0, y: 5 } } } } });
    await use(key);
    expect(views[key]!.scroll("review")).toEqual({ x: 0, y: 5 });
    views[key]!.setScroll("main", { x: 0, y: 10 });
    await vi.advanceTimersByTimeAsync(200);
    views[key]!.setScroll("main", { x: 0, y: 20 });
    await vi.advanceTimersByTimeAsync(200);
    expect(layout.current.sessionView[key]!.scroll.main).toBeUndefined();
    await vi.advanceTimersByTimeAsync(50);
    expect(layout.current.sessionView[key]!.scroll).toEqual({ review: { x: 0, y: 5 }, main: { x: 0, y: 20 } });
  });

  it.each([
    [
      "the page is hidden",
      () => {
        vi.spyOn(document, "visibilityState", "get").mockReturnValue("hidden");
        document.dispatchEvent(new Event("visibilitychange"));
      },
    ],
    ["the window is about to close", () => window.dispatchEvent(new Event(BEFORE_CLOSE_EVENT))],
  ])("saves the last scrolling to the file when %s", async (_, trigger) => {
    const uninstall = installFlushHooks();
    try {
      const key = `${S}/s1`;
      await mount();
      await use(key);
      await saved();
      views[key]!.setScroll("main", { x: 1, y: 99 });
      trigger();
      // No debounce may pass: the snapshot has to ride on the stores' own flush.
      await settle(200);
      expect(JSON.parse(String(host.store.files.get(GLOBAL_STORE)?.layout)).sessionView[key].scroll.main).toEqual({
        x: 1,
        y: 99,
      });
    } finally {
      uninstall();
      vi.restoreAllMocks();
    }
  });

  it("keeps the newer navigation handler when an older one unregisters", async () => {
    await mount();
    expect(layout.navigation.openSession("/d", "s")).toBe(false);
    const older = vi.fn(() => true);
    const newer = vi.fn(() => true);
    const dropOlder = layout.navigation.onOpenSession(older);
    layout.navigation.onOpenSession(newer);
    dropOlder();
    expect(layout.navigation.openSession("/d", "s", { focus: true })).toBe(true);
    expect(newer).toHaveBeenCalledWith("/d", "s", { focus: true });
    expect(older).not.toHaveBeenCalled();
  });

  it("clears the hand-off tabs in memory and in the saved record, also across a restart", async () => {
    await mount();
    layout.handoff.setTabs("/home/me/app", "ses_1");
    expect(layout.handoff.tabs()).toEqual({ dir: "/home/me/app", id: "ses_1", at: 1_000_000 });
    expect((await saved()).handoff.tabs).toEqual({ dir: "/home/me/app", id: "ses_1", at: 1_000_000 });
    layout.handoff.clearTabs();
    expect(layout.handoff.tabs()).toBeUndefined();
    expect((await saved()).handoff).toEqual({});
    cleanup();
    resetStores();
    resetStorages();

    await mount();
    expect(layout.handoff.tabs()).toBeUndefined();
  });

  it("colours avatars of the six colours and falls back for others", () => {
    expect(getAvatarColors("mint")).toEqual({
      background: "var(--avatar-background-mint)",
      foreground: "var(--avatar-text-mint)",
    });
    expect(getAvatarColors("red")).toEqual({ background: "var(--surface-info-base)", foreground: "var(--text-base)" });
  });
});

describe("pruning", () => {
  const id = (i: number) => `s${String(i).padStart(2, "0")}`;
  const key = (i: number) => `${S}/${id(i)}`;
  const WORKSPACE = workspaceStorage(S);

  function seed(count: number) {
    const sessionView: Record<string, object> = {};
    const workspace: Record<string, string> = {};
    const legacy: Record<string, string> = {};
    for (let i = 0; i < count; i++) {
      sessionView[key(i)] = { scroll: {} };
      for (const name of ["prompt", "terminal", "file-view"]) workspace[`session:${id(i)}:${name}`] = "{}";
      for (const name of ["prompt/", "terminal/", "file/"])
        legacy[`${S}/${name}${id(i)}.${name === "prompt/" ? "v2" : "v1"}`] = "{}";
    }
    host.store.files.set(GLOBAL_STORE, { layout: JSON.stringify({ sessionView }) });
    host.store.files.set(WORKSPACE, workspace);
    host.store.files.set(DEFAULT_STORE, legacy);
  }

  const views = () => Object.keys(JSON.parse(String(host.store.files.get(GLOBAL_STORE)?.layout)).sessionView);
  const storedFor = (i: number) => [
    ...Object.keys(host.store.files.get(WORKSPACE) ?? {}).filter((k) => k.startsWith(`session:${id(i)}:`)),
    ...Object.keys(host.store.files.get(DEFAULT_STORE) ?? {}).filter((k) => k.includes(`/${id(i)}.`)),
  ];

  it("drops exactly one other view of 51 with its six stores in both keyings", async () => {
    seed(51);
    await mount();
    await use(key(50));
    await saved();
    const left = views();
    expect(left).toHaveLength(50);
    expect(left).toContain(key(50));
    const dropped = [...Array(51).keys()].filter((i) => !left.includes(key(i)));
    expect(dropped).toHaveLength(1);
    expect(storedFor(dropped[0]!)).toEqual([]);
    for (let i = 0; i < 51; i++) if (i !== dropped[0]) expect(storedFor(i)).toHaveLength(6);
  });

  it("keeps the views used before a restart", async () => {
    seed(50);
    await mount();
    for (const i of [45, 46, 47, 48, 49]) {
      await use(key(i));
      vi.advanceTimersByTime(60_000);
    }
    await saved();
    cleanup();
    resetStores();
    resetStorages();
    setKeys([]);

    await mount();
    await use(`${S}/s50`); // a 51st view
    await saved();
    const left = views();
    expect(left).toHaveLength(50);
    for (const i of [45, 46, 47, 48, 49, 50]) expect(left).toContain(key(i));
  });
});

describe("resolveRoot", () => {
  const projects = [
    { id: "a", worktree: "/a", sandboxes: ["/a/sb", "/a"] },
    { id: "b", worktree: "/a/sb/deeper", sandboxes: [] },
    { id: "c", worktree: "/a/sb", sandboxes: ["/a/sb/deeper"] },
    { id: "x", worktree: "/x", sandboxes: ["/y"] },
    { id: "y", worktree: "/y", sandboxes: ["/x"] },
  ];
  it.each([
    ["a project's own directory", "/a", "/a"],
    ["a sandbox", "/a/sb", "/a"],
    ["a sandbox of a sandbox", "/a/sb/deeper", "/a"],
    ["an unknown directory", "/elsewhere", "/elsewhere"],
    ["a cycle", "/x", "/x"],
  ])("%s", (_, directory, root) => expect(resolveRoot(directory, projects)).toBe(root));
});

describe("projects", () => {
  const listed = (...worktrees: (string | [string, boolean])[]) => ({
    server: JSON.stringify({
      list: [],
      lastProject: {},
      projects: {
        local: worktrees.map((w) =>
          typeof w === "string" ? { worktree: w, expanded: true } : { worktree: w[0], expanded: w[1] },
        ),
      },
    }),
  });
  const project = (id: string, worktree: string, more: object = {}) => ({ id, worktree, ...more });

  async function start(
    projects: object[],
    worktrees: (string | [string, boolean])[],
    configure?: (sdk: FakeSDK) => void,
  ) {
    host.store.files.set(GLOBAL_STORE, listed(...worktrees));
    const mounted = await mount(undefined, (sdk) => {
      sdk.sidecar.on("project.list", projects).on("project.update", {});
      configure?.(sdk);
    });
    await vi.advanceTimersByTimeAsync(10);
    return mounted;
  }
  const worktrees = () => layout.projects.list().map((p) => p.worktree);
  const updates = (sdk: FakeSDK) => sdk.sidecar.callsOf("project.update");

  it("replaces a listed sandbox by its project, keeping it expanded, and loads every listed project's sessions", async () => {
    const { sdk } = await start(
      [project("prj_a", "/w/a", { sandboxes: ["/w/a-sb"], name: "A" }), project("prj_b", "/w/b")],
      [["/w/b", false], "/w/a-sb", ["/w/c", false]],
    );
    const shown = () => layout.projects.list().map((p) => [p.worktree, p.id, p.name, p.expanded]);
    expect(shown()).toEqual([
      ["/w/a", "prj_a", "A", true],
      ["/w/b", "prj_b", undefined, false],
      ["/w/c", undefined, undefined, false],
    ]);
    const loaded = sdk.sidecar.callsOf("session.list").map((c) => c.query.get("directory"));
    expect(loaded).toEqual(expect.arrayContaining(["/w/a-sb", "/w/b", "/w/c"]));
    // A sandbox the sidecar reports later gives way too.
    sdk.emit("global", "project.updated", { id: "prj_b", sandboxes: ["/w/c"] });
    await vi.advanceTimersByTimeAsync(10);
    expect(shown()).toEqual([
      ["/w/a", "prj_a", "A", true],
      ["/w/b", "prj_b", undefined, false],
    ]);
  });

  it("opens a directory's project with its sessions loaded first, and nothing for a listed one", async () => {
    const { sdk } = await start([project("prj_a", "/w/a", { sandboxes: ["/w/a-sb"] })], ["/w/b"]);
    const before = sdk.sidecar.callsOf("session.list").length;
    const opening = layout.projects.open("/w/a-sb");
    expect(worktrees()).toEqual(["/w/b"]);
    await opening;
    expect(worktrees()).toEqual(["/w/a", "/w/b"]);
    expect(
      sdk.sidecar
        .callsOf("session.list")
        .slice(before)
        .map((c) => c.query.get("directory")),
    ).toEqual(["/w/a"]);
    await layout.projects.open("/w/b");
    expect(sdk.sidecar.callsOf("session.list")).toHaveLength(before + 1);
    layout.projects.move("/w/b", 0);
    layout.projects.collapse("/w/b");
    layout.projects.close("/w/a");
    expect(layout.projects.list().map((p) => [p.worktree, p.expanded])).toEqual([["/w/b", false]]);
  });

  it("gives every project a colour of its own while there are colours left, and stores it with the project", async () => {
    const dirs = ["/p0", "/p1", "/p2", "/p3", "/p4", "/p5", "/p6"];
    const { sdk } = await start(
      [...dirs.slice(0, 6).map((d, i) => project(`prj_${i}`, d)), project("prj_6", "/p6", { icon: { color: "mint" } })],
      dirs,
    );
    const colors = layout.projects.list().map((p) => p.icon.color);
    expect(colors[6]).toBe("mint");
    // Five take the five colours left; the sixth finds all used and takes any.
    expect(new Set(colors.slice(0, 5)).size).toBe(5);
    expect(colors.slice(0, 5)).not.toContain("mint");
    expect(PROJECT_COLORS).toContain(colors[5]);
    expect(
      updates(sdk)
        .map((c) => [c.path.projectID, c.query.get("directory"), (c.body as any).icon.color])
        .sort(),
    ).toEqual(dirs.slice(0, 6).map((d, i) => [`prj_${i}`, d, colors[i]]));
  });

  it("tries a failed colour update again at the next change of the list, never in a loop", async () => {
    let fail = true;
    const { sdk } = await start([project("prj_a", "/w/a"), project("prj_b", "/w/b")], ["/w/a"], (s) =>
      s.sidecar.on("project.update", () => (fail ? serverError("busy") : {})),
    );
    expect(updates(sdk)).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(5_000);
    expect(updates(sdk)).toHaveLength(1);
    const color = layout.projects.list()[0]!.icon.color;
    fail = false;
    await layout.projects.open("/w/b");
    await vi.advanceTimersByTimeAsync(10);
    const again = updates(sdk).filter((c) => c.path.projectID === "prj_a");
    expect(again).toHaveLength(2);
    expect((again[1]!.body as any).icon.color).toBe(color);
    await vi.advanceTimersByTimeAsync(5_000);
    expect(updates(sdk)).toHaveLength(3);
  });

  it("shows a directory with its own name but no known project as the global project, its colour kept locally", async () => {
    const { sdk, sync } = await start([], ["/plain"]);
    sync.project.meta("/plain", { name: "Plain", icon: { override: "data:x" } });
    await vi.advanceTimersByTimeAsync(10);
    const [entry] = layout.projects.list();
    expect(entry).toMatchObject({ id: "global", name: "Plain", icon: { override: "data:x" } });
    expect(sync.child("/plain", { pin: false, bootstrap: false })[0].projectMeta?.icon?.color).toBe(entry!.icon.color);
    expect(updates(sdk)).toHaveLength(0);
  });
});
