// The Layout context: how the window and each session view are arranged,
// kept in the global store, and the pruning of old session views together
// with their drafts, terminals and file views.
import { createEffect, on, onCleanup, type Accessor } from "solid-js";
import { createStore, produce, reconcile } from "solid-js/store";
import { createSimpleContext } from "../kit/context";
import { usePlatform } from "../shell/platform-context";
import { BEFORE_CLOSE_EVENT } from "../shell/persist/lifecycle";
import { DEFAULT_STORE } from "../shell/persist/names";
import {
  Persist,
  persisted,
  removePersisted,
  soundGroups,
  type PersistTarget,
  type StorageSource,
} from "../shell/persist/persist";
import { sessionPath } from "./paths";
import { createScrollPersistence, type ScrollMap, type ScrollPosition } from "./scroll";
import { useServer } from "../server/server";
import { useGlobalSync } from "../sync/global-sync";
import { createLayoutProjects, PROJECT_COLORS } from "./layout-projects";
import { isRecord } from "../shell/guards";

export { createPathHelpers, decode64, encodeFilePath, sessionPath } from "./paths";
export { createScrollPersistence } from "./scroll";
export { resolveRoot, type LayoutProject } from "./layout-projects";

export const LAYOUT_KEY = "layout";
export const LAYOUT_LEGACY_KEY = "layout.v6";
export const MAX_SESSION_VIEWS = 50;
export const PENDING_MESSAGE_MS = 120_000;
export const PANEL_MIN = 200;
export const PANEL_MAX = 480;
export const SESSION_MIN = 450;
export const AVATAR_COLORS = PROJECT_COLORS;

export type ScrollBehavior = "smooth" | "auto";

export interface SessionViewRecord {
  scroll: ScrollMap;
  reviewOpen?: string[];
  pendingMessage?: string;
  pendingMessageAt?: number;
  pendingMessageBehavior?: ScrollBehavior;
  /** When the view was last used, so that pruning survives a restart. */
  usedAt?: number;
}

export interface SessionTabsRecord {
  all: string[];
  active?: string;
}

export interface Handoff {
  dir: string;
  id: string;
  at: number;
}

export interface LayoutRecord {
  sidebar: { opened: boolean; width: number; workspaces: Record<string, boolean>; workspacesDefault: boolean };
  terminal: { height: number; opened: boolean };
  review: { diffStyle: string; panelOpened: boolean };
  fileTree: { opened: boolean; width: number; tab: "changes" | "all" };
  session: { width: number };
  mobileSidebar: { opened: boolean };
  sessionTabs: Record<string, SessionTabsRecord>;
  sessionView: Record<string, SessionViewRecord>;
  handoff: { tabs?: Handoff };
}

export function defaultLayout(): LayoutRecord {
  return {
    sidebar: { opened: false, width: 344, workspaces: {}, workspacesDefault: false },
    terminal: { height: 280, opened: false },
    review: { diffStyle: "split", panelOpened: true },
    fileTree: { opened: true, width: 344, tab: "changes" },
    session: { width: 600 },
    mobileSidebar: { opened: false },
    sessionTabs: {},
    sessionView: {},
    handoff: {},
  };
}

const clamp = (value: number, min: number, max = Infinity) => Math.min(max, Math.max(min, value));
export const clampPanel = (width: number) => clamp(width, PANEL_MIN, PANEL_MAX);
export const clampSession = (width: number) => clamp(width, SESSION_MIN);

type Loose = Record<string, unknown>;

function migrateTabs(key: string, tabs: unknown): unknown {
  if (!isRecord(tabs)) return tabs;
  const paths = sessionPath(key);
  const fix = (id: string) => (paths && id.startsWith("file://") ? paths.tab(id) : id);
  const all = Array.isArray(tabs.all) ? tabs.all : [];
  const fixed = [...new Set(all.filter((id): id is string => typeof id === "string").map(fix))];
  const active = typeof tabs.active === "string" ? fix(tabs.active) : undefined;
  const same = fixed.length === all.length && fixed.every((id, i) => id === all[i]) && active === tabs.active;
  if (same) return tabs;
  const out: Loose = { ...tabs, all: fixed };
  if (active === undefined) delete out.active;
  else out.active = active;
  return out;
}

/** Brings an older record up to date; answers the same object when nothing changes. */
export function migrateLayout(stored: unknown): unknown {
  return soundGroups(defaultLayout(), migrateOlderLayout(stored));
}

function migrateOlderLayout(value: unknown): unknown {
  if (!isRecord(value)) return value;
  const out: Loose = { ...value };
  let changed = false;
  const sidebar = out.sidebar;
  if (isRecord(sidebar) && typeof sidebar.workspaces === "boolean") {
    out.sidebar = { ...sidebar, workspaces: {}, workspacesDefault: sidebar.workspaces };
    changed = true;
  }
  const tree = out.fileTree;
  if (isRecord(tree) && tree.tab !== "changes" && tree.tab !== "all") {
    const width = typeof tree.width === "number" && tree.width !== 260 ? tree.width : 344;
    out.fileTree = { opened: true, width: clampPanel(width), tab: "changes" };
    changed = true;
  }
  const session = out.session;
  if (isRecord(session)) {
    const width = typeof session.width === "number" ? clampSession(session.width) : 600;
    if (width !== session.width) {
      out.session = { ...session, width };
      changed = true;
    }
  }
  const review = out.review;
  if (isRecord(review) && typeof review.panelOpened !== "boolean") {
    const opened =
      isRecord(value.fileTree) && typeof value.fileTree.opened === "boolean" ? value.fileTree.opened : true;
    out.review = { ...review, panelOpened: opened };
    changed = true;
  }
  if (isRecord(out.sessionTabs)) {
    const tabs: Loose = {};
    let tabsChanged = false;
    for (const [key, entry] of Object.entries(out.sessionTabs)) {
      tabs[key] = migrateTabs(key, entry);
      if (tabs[key] !== entry) tabsChanged = true;
    }
    if (tabsChanged) {
      out.sessionTabs = tabs;
      changed = true;
    }
  }
  return changed ? out : value;
}

export function getAvatarColors(key?: string): { background: string; foreground: string } {
  if (key && (AVATAR_COLORS as readonly string[]).includes(key))
    return { background: `var(--avatar-background-${key})`, foreground: `var(--avatar-text-${key})` };
  return { background: "var(--surface-info-base)", foreground: "var(--text-base)" };
}

/** The stores of a session view that go with it: current and older forms. */
export function sessionStoreTargets(key: string): PersistTarget[] {
  const [segment = "", second, third] = key.split("/");
  const session = second !== undefined && second !== "new" && third === undefined ? second : undefined;
  const current = (["prompt", "terminal", "file-view"] as const).map((name) =>
    session ? Persist.session(segment, session, name) : Persist.workspace(segment, name),
  );
  const older = [
    ["prompt", "v2"],
    ["terminal", "v1"],
    ["file", "v1"],
  ].map(([name, version]) => ({
    storage: DEFAULT_STORE,
    key: session ? `${segment}/${name}/${session}.${version}` : `${segment}/${name}.${version}`,
  }));
  return [...current, ...older];
}

/**
 * Which views pruning keeps: `keep` first, then by last use, newest first,
 * where a view's last use is the later of its use in this page and its stored
 * `usedAt` (none counts as 0); equal times in key order.
 */
export function pickPruned(keys: string[], keep: string, usedAt: (key: string) => number, limit = MAX_SESSION_VIEWS) {
  if (keys.length <= limit) return [];
  const order = [...keys].sort((a, b) => {
    if (a === keep || b === keep) return a === keep ? -1 : 1;
    return usedAt(b) - usedAt(a) || (a < b ? -1 : a > b ? 1 : 0);
  });
  return order.slice(limit);
}

type KeyInput = string | Accessor<string>;
const keyOf = (input: KeyInput): Accessor<string> => (typeof input === "function" ? input : () => input);

export type OpenSessionHandler = (
  directory: string,
  session: string,
  options?: Record<string, unknown>,
) => boolean | void;

export interface LayoutProps {
  /** Where the record and the pruned stores live; the platform's stores when absent. */
  storage?: StorageSource;
  /** The clock; for tests. */
  now?: () => number;
}

function createLayout(props: LayoutProps) {
  const source = props.storage ?? usePlatform();
  const now = props.now ?? Date.now;
  const [store, setStore, , ready] = persisted(
    { ...Persist.global(LAYOUT_KEY, [LAYOUT_LEGACY_KEY]), migrate: migrateLayout },
    createStore<LayoutRecord>(defaultLayout()),
    source,
  );
  const set = setStore as unknown as (...args: unknown[]) => void;
  const used = new Map<string, number>();
  let active: string | undefined;
  let prunedOnce = false;

  const usedAt = (key: string) => Math.max(used.get(key) ?? 0, store.sessionView[key]?.usedAt ?? 0);

  const prune = (keep: string) => {
    const keys = [...new Set([...Object.keys(store.sessionView), ...Object.keys(store.sessionTabs)])];
    const drop = pickPruned(keys, keep, usedAt);
    if (drop.length === 0) return;
    set(
      produce((s: LayoutRecord) => {
        for (const key of drop) {
          delete s.sessionView[key];
          delete s.sessionTabs[key];
        }
      }),
    );
    for (const key of drop) {
      scroll.forget(key);
      used.delete(key);
      for (const target of sessionStoreTargets(key)) removePersisted(target, source);
    }
  };

  const scroll = createScrollPersistence({
    read: (key) => store.sessionView[key]?.scroll,
    write: (key, map) => {
      if (store.sessionView[key]) set("sessionView", key, "scroll", (old: ScrollMap) => ({ ...(old ?? {}), ...map }));
      else set("sessionView", key, { scroll: map });
      prune(active ?? key);
    },
  });

  const touch = (key: string) => {
    const time = now();
    used.set(key, time);
    if (active !== key) {
      active = key;
      // Stored so that a restart does not make every view count as the oldest.
      if (ready()) set("sessionView", key, (view?: SessionViewRecord) => ({ scroll: {}, ...view, usedAt: time }));
    }
    if (ready()) scroll.seed(key);
    pruneFirst();
  };

  // Once per page, as soon as the record is read and a view is in use.
  const pruneFirst = () => {
    if (!ready() || prunedOnce || active === undefined) return;
    prunedOnce = true;
    const key = active;
    set("sessionView", key, (view?: SessionViewRecord) => ({ scroll: {}, ...view, usedAt: usedAt(key) }));
    scroll.seed(key);
    prune(key);
  };
  createEffect(pruneFirst);

  // Before the stores flush, so that the last scrolling reaches the file.
  const flush = () => scroll.flush();
  const onVisibility = () => document.visibilityState === "hidden" && flush();
  window.addEventListener("visibilitychange", onVisibility, { capture: true });
  window.addEventListener("pagehide", flush, { capture: true });
  window.addEventListener(BEFORE_CLOSE_EVENT, flush, { capture: true });
  onCleanup(() => {
    window.removeEventListener("visibilitychange", onVisibility, { capture: true });
    window.removeEventListener("pagehide", flush, { capture: true });
    window.removeEventListener(BEFORE_CLOSE_EVENT, flush, { capture: true });
    scroll.dispose();
  });

  const ensure = (group: "review" | "fileTree" | "session") => {
    if (!isRecord(store[group])) set(group, defaultLayout()[group]);
  };

  const tabsOf = (key: string) => store.sessionTabs[key];
  // Replaced whole: the store's setter would merge an absent `active` away.
  const setTabs = (key: string, tabs: SessionTabsRecord) =>
    set(
      produce((s: LayoutRecord) => {
        s.sessionTabs[key] = tabs;
      }),
    );

  const tabs = (input: KeyInput) => {
    const key = keyOf(input);
    createEffect(on(key, touch));
    const normal = (tab: string) => {
      const paths = sessionPath(key());
      return paths && tab.startsWith("file://") ? paths.tab(tab) : tab;
    };
    const current = () => tabsOf(key()) ?? { all: [] };
    return {
      tabs: current,
      active: () => current().active,
      all: () => current().all.filter((t) => t !== "review"),
      setActive: (tab: string) => {
        if (!tabsOf(key())) setTabs(key(), { all: [], active: tab });
        else set("sessionTabs", key(), "active", tab);
      },
      setAll: (all: string[]) =>
        setTabs(key(), { ...current(), all: [...new Set(all.map(normal))].filter((t) => t !== "review") }),
      open: (input: string) => {
        const tab = normal(input);
        const { all } = current();
        if (tab === "review") return setTabs(key(), { ...current(), active: "review" });
        if (tab === "context")
          return setTabs(key(), { all: ["context", ...all.filter((t) => t !== "context")], active: tab });
        if (all.includes(tab)) return setTabs(key(), { all, active: tab });
        setTabs(key(), { all: [...all, tab], active: tab });
      },
      close: (input: string) => {
        const tab = normal(input);
        const { all, active } = current();
        if (tab === "review") {
          if (active === "review") setTabs(key(), { all, active: all[0] });
          return;
        }
        const index = all.indexOf(tab);
        if (index < 0) return;
        const rest = all.filter((t) => t !== tab);
        const next = active === tab ? (all[index - 1] ?? all[index + 1] ?? rest[0]) : active;
        setTabs(key(), next === undefined ? { all: rest } : { all: rest, active: next });
      },
      move: (input: string, to: number) => {
        const tab = normal(input);
        const { all, active } = current();
        if (!all.includes(tab)) return;
        const rest = all.filter((t) => t !== tab);
        rest.splice(clamp(to, 0, rest.length), 0, tab);
        setTabs(key(), active === undefined ? { all: rest } : { all: rest, active });
      },
    };
  };

  const view = (input: KeyInput) => {
    const key = keyOf(input);
    createEffect(on(key, touch));
    const reviewOpen = () => store.sessionView[key()]?.reviewOpen ?? [];
    const setOpen = (paths: string[]) => {
      const unique = [...new Set(paths)];
      if (store.sessionView[key()]) set("sessionView", key(), "reviewOpen", unique);
      else set("sessionView", key(), { scroll: {}, reviewOpen: unique });
    };
    return {
      scroll: (panel: string) => scroll.scroll(key(), panel),
      setScroll: (panel: string, position: ScrollPosition) => scroll.setScroll(key(), panel, position),
      terminal: toggles(
        () => store.terminal.opened,
        (v) => set("terminal", "opened", v),
      ),
      reviewPanel: toggles(
        () => store.review?.panelOpened ?? true,
        (v) => {
          ensure("review");
          set("review", "panelOpened", v);
        },
      ),
      review: {
        open: reviewOpen,
        setOpen,
        openPath: (path: string) => setOpen([...reviewOpen(), path]),
        closePath: (path: string) => setOpen(reviewOpen().filter((p) => p !== path)),
        togglePath: (path: string) =>
          setOpen(reviewOpen().includes(path) ? reviewOpen().filter((p) => p !== path) : [...reviewOpen(), path]),
      },
    };
  };

  const projects = createLayoutProjects({ server: useServer().projects, sync: useGlobalSync() });

  let openSessionHandler: OpenSessionHandler | undefined;
  let cancelProjectHandler: (() => void) | undefined;

  return {
    ready,
    sidebar: {
      ...toggles(
        () => store.sidebar.opened,
        (v) => set("sidebar", "opened", v),
      ),
      width: () => store.sidebar.width,
      resize: (width: number) => set("sidebar", "width", width),
      workspaces: (directory: string) => () =>
        store.sidebar.workspaces?.[directory] ?? store.sidebar.workspacesDefault ?? false,
      setWorkspaces: (directory: string, value: boolean) => set("sidebar", "workspaces", directory, value),
      toggleWorkspaces: (directory: string) =>
        set(
          "sidebar",
          "workspaces",
          directory,
          !(store.sidebar.workspaces?.[directory] ?? store.sidebar.workspacesDefault ?? false),
        ),
    },
    terminal: {
      height: () => store.terminal.height,
      resize: (height: number) => set("terminal", "height", height),
    },
    review: {
      diffStyle: () => store.review?.diffStyle ?? "split",
      setDiffStyle: (style: string) => {
        ensure("review");
        set("review", "diffStyle", style);
      },
    },
    fileTree: {
      ...toggles(
        () => store.fileTree?.opened ?? true,
        (v) => {
          ensure("fileTree");
          set("fileTree", "opened", v);
        },
      ),
      width: () => clampPanel(store.fileTree?.width ?? 344),
      tab: () => store.fileTree?.tab ?? "changes",
      setTab: (tab: "changes" | "all") => {
        ensure("fileTree");
        set("fileTree", "tab", tab);
      },
      resize: (width: number) => {
        ensure("fileTree");
        set("fileTree", "width", clampPanel(width));
      },
    },
    session: {
      width: () => clampSession(store.session?.width ?? 600),
      resize: (width: number) => {
        ensure("session");
        set("session", "width", clampSession(width));
      },
    },
    mobileSidebar: (() => {
      const t = toggles(
        () => store.mobileSidebar.opened,
        (v) => set("mobileSidebar", "opened", v),
      );
      return { opened: t.opened, show: t.open, hide: t.close, toggle: t.toggle };
    })(),
    pendingMessage: {
      set: (key: string, message: string, behavior: ScrollBehavior = "auto") => {
        const fresh = !store.sessionView[key];
        const entry = { pendingMessage: message, pendingMessageAt: now(), pendingMessageBehavior: behavior };
        if (fresh) set("sessionView", key, { scroll: {}, ...entry });
        else set("sessionView", key, (view: SessionViewRecord) => ({ ...view, ...entry }));
        if (fresh) prune(active ?? key);
      },
      consume: (key: string): { id: string; behavior: ScrollBehavior } | undefined => {
        const view = store.sessionView[key];
        if (!view?.pendingMessage) return undefined;
        const { pendingMessage: id, pendingMessageAt: at = 0, pendingMessageBehavior } = view;
        set(
          produce((s: LayoutRecord) => {
            const v = s.sessionView[key];
            if (!v) return;
            delete v.pendingMessage;
            delete v.pendingMessageAt;
            delete v.pendingMessageBehavior;
          }),
        );
        if (now() - at > PENDING_MESSAGE_MS) return undefined;
        return { id, behavior: pendingMessageBehavior === "smooth" ? "smooth" : "auto" };
      },
    },
    view,
    tabs,
    projects,
    navigation: {
      onOpenSession: (handler: OpenSessionHandler) => {
        openSessionHandler = handler;
        return () => {
          if (openSessionHandler === handler) openSessionHandler = undefined;
        };
      },
      onCancelProject: (handler: () => void) => {
        cancelProjectHandler = handler;
        return () => {
          if (cancelProjectHandler === handler) cancelProjectHandler = undefined;
        };
      },
      openSession: (directory: string, session: string, options?: Record<string, unknown>) =>
        openSessionHandler ? openSessionHandler(directory, session, options) !== false : false,
      cancelProject: () => cancelProjectHandler?.(),
    },
    handoff: {
      tabs: () => store.handoff?.tabs,
      setTabs: (dir: string, id: string) => set("handoff", { tabs: { dir, id, at: now() } }),
      // Setting a record merges it into the stored one; only reconciling drops `tabs`.
      clearTabs: () => set("handoff", reconcile({})),
    },
    /** Writes every pending scroll snapshot now. */
    flush,
    current: store,
  };
}

function toggles(opened: () => boolean, setOpened: (value: boolean) => void) {
  return {
    opened,
    open: () => setOpened(true),
    close: () => setOpened(false),
    toggle: () => setOpened(!opened()),
  };
}

export type Layout = ReturnType<typeof createLayout>;

const context = createSimpleContext<Layout, LayoutProps>({ name: "Layout", init: createLayout });

export const LayoutProvider = context.provider;
export const useLayout = context.use;
