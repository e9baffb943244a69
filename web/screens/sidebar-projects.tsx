// The rail's open projects and, beside it, the panel with the current
// project's sessions.
import { useLocation, useNavigate } from "@solidjs/router";
import { createEffect, createMemo, createSignal, For, on, onCleanup, Show, type JSX } from "solid-js";
import { useCommand } from "../contexts/command";
import { useGlobalSDK } from "../sync/global-sdk";
import { useGlobalSync } from "../sync/providers";
import { clampPanel, getAvatarColors, useLayout, type LayoutProject } from "../contexts/layout";
import { useLanguage } from "../i18n/language";
import { base64Decode, base64Encode } from "../shell/base64";
import { Button } from "../kit/button";
import { pushLayer } from "../kit/layers";
import { getFilename } from "../kit/path";
import {
  getSessionPrefetch,
  isSessionPrefetchCurrent,
  runSessionPrefetch,
  setSessionPrefetch,
  shouldSkipSessionPrefetch,
} from "../sync/prefetch";
import { preserveSession } from "../sync/preserve";
import { fetchMessages, PAGE_SIZE } from "../sync/sync";
import { directorySegmentOf } from "./frame-commands";
import { listSessions } from "./session-list";

const projectName = (p: LayoutProject): string =>
  (typeof p.name === "string" && p.name) || getFilename(p.worktree) || p.worktree;

/** The directory of the route the window shows, or nothing outside a project. */
export function useCurrentDirectory(): () => string | undefined {
  const location = useLocation();
  return () => {
    const segment = directorySegmentOf(location.pathname);
    if (segment === undefined) return undefined;
    try {
      return base64Decode(decodeURIComponent(segment));
    } catch {
      return undefined;
    }
  };
}

export function RailProjects(): JSX.Element {
  const layout = useLayout();
  const navigate = useNavigate();
  const language = useLanguage();
  const current = useCurrentDirectory();
  const [menu, setMenu] = createSignal<{ worktree: string; x: number; y: number; opener: HTMLElement }>();
  const openMenu = (worktree: string, opener: HTMLElement, at?: { x: number; y: number }) => {
    const box = opener.getBoundingClientRect();
    setMenu({ worktree, opener, ...(at ?? { x: box.right + 4, y: box.top }) });
  };
  // The menu shows whole inside the window, its first item focused, as it opens.
  const placeMenu = (el: HTMLElement) =>
    requestAnimationFrame(() => {
      const box = el.getBoundingClientRect();
      const left = Math.max(4, Math.min(box.left, innerWidth - box.width - 4));
      const top = Math.max(4, Math.min(box.top, innerHeight - box.height - 4));
      el.style.left = `${left}px`;
      el.style.top = `${top}px`;
      el.querySelector<HTMLElement>('[role="menuitem"]')?.focus();
    });
  const onMenuKey = (e: KeyboardEvent) => {
    const items = [...(e.currentTarget as HTMLElement).querySelectorAll<HTMLElement>('[role="menuitem"]')];
    const at = items.indexOf(document.activeElement as HTMLElement);
    const to = { ArrowDown: at + 1, ArrowUp: at - 1, Home: 0, End: items.length - 1 }[e.key];
    if (to === undefined || items.length === 0) return;
    e.preventDefault();
    items[(to + items.length) % items.length]?.focus();
  };
  // A press on a project that moves over another one reorders; it is no click then.
  let dragging: string | undefined;
  let moved = false;
  const endDrag = () => (dragging = undefined);
  window.addEventListener("pointerup", endDrag);
  onCleanup(() => window.removeEventListener("pointerup", endDrag));
  // The current project stays in sight when the list is longer than the rail.
  let list: HTMLDivElement | undefined;
  createEffect(
    on([current, () => layout.projects.list().length], ([worktree]) => {
      if (!worktree || !list) return;
      const item = [...list.querySelectorAll<HTMLElement>('[data-slot="sidebar-project"]')].find(
        (el) => el.dataset.worktree === worktree,
      );
      item?.scrollIntoView?.({ block: "nearest" });
    }),
  );
  // Focus goes back to the project the menu was opened on.
  const closeMenu = () => {
    const opener = menu()?.opener;
    setMenu(undefined);
    if (opener?.isConnected && (document.activeElement === document.body || !document.activeElement?.isConnected))
      opener.focus();
  };
  createEffect(
    on(
      () => menu() !== undefined,
      (shown) => {
        if (shown) onCleanup(pushLayer({ onEscape: closeMenu }));
      },
    ),
  );

  return (
    <div
      ref={list}
      data-slot="sidebar-projects"
      class="flex min-h-0 shrink flex-col items-center gap-2 overflow-y-auto overscroll-contain p-1"
      style={{ "scrollbar-width": "none" }}
    >
      <For each={layout.projects.list()}>
        {(project, index) => {
          const colors = () => getAvatarColors(project.icon.color);
          const icon = () => project.icon.override || project.icon.url;
          return (
            <button
              type="button"
              data-slot="sidebar-project"
              data-worktree={project.worktree}
              data-color={project.icon.color}
              data-current={current() === project.worktree ? "" : undefined}
              aria-label={projectName(project)}
              title={projectName(project)}
              class="flex size-8 shrink-0 items-center justify-center overflow-hidden rounded-md text-sm font-medium"
              style={{
                background: colors().background,
                color: colors().foreground,
                outline: current() === project.worktree ? "2px solid var(--text-strong, currentColor)" : undefined,
                "outline-offset": "2px",
              }}
              onPointerDown={(e) => {
                if (e.button !== 0) return;
                dragging = project.worktree;
                moved = false;
              }}
              onPointerEnter={() => {
                if (dragging === undefined || dragging === project.worktree) return;
                moved = true;
                layout.projects.move(dragging, index());
              }}
              onClick={() => {
                if (moved) return void (moved = false);
                navigate(`/${base64Encode(project.worktree)}`);
              }}
              aria-haspopup="menu"
              onKeyDown={(e) => {
                if (e.key !== "ContextMenu" && !(e.key === "F10" && e.shiftKey)) return;
                e.preventDefault();
                openMenu(project.worktree, e.currentTarget);
              }}
              onContextMenu={(e) => {
                e.preventDefault();
                // The keyboard's own menu request comes without a pointer position.
                const byKeys = e.clientX === 0 && e.clientY === 0;
                openMenu(project.worktree, e.currentTarget, byKeys ? undefined : { x: e.clientX, y: e.clientY });
              }}
            >
              <Show when={icon()} fallback={projectName(project).slice(0, 1).toUpperCase()}>
                {(url) => <img src={url()} alt="" class="size-full object-cover" draggable={false} />}
              </Show>
            </button>
          );
        }}
      </For>
      <Show when={menu()}>
        {(at) => (
          <>
            <div
              class="fixed inset-0 z-40"
              onClick={closeMenu}
              onContextMenu={(e) => (e.preventDefault(), closeMenu())}
            />
            <div
              ref={placeMenu}
              role="menu"
              data-slot="sidebar-project-menu"
              onKeyDown={onMenuKey}
              class="fixed z-50 rounded-md border border-[var(--border-base,#8884)] bg-[var(--background-base)] p-1 shadow-md"
              style={{ left: `${at().x}px`, top: `${at().y}px` }}
            >
              <button
                type="button"
                role="menuitem"
                data-slot="sidebar-project-close"
                class="block w-full rounded px-3 py-1 text-start text-sm hover:bg-[var(--accent-base)] hover:text-[var(--text-on-accent)] focus-visible:bg-[var(--accent-base)] focus-visible:text-[var(--text-on-accent)]"
                onClick={() => {
                  const worktree = at().worktree;
                  setMenu(undefined);
                  layout.projects.close(worktree);
                  if (current() === worktree) navigate("/");
                }}
              >
                {language.t("common.close")}
              </button>
            </div>
          </>
        )}
      </Show>
    </div>
  );
}

export function SessionPanel(props: { directory: string }): JSX.Element {
  const layout = useLayout();
  const sync = useGlobalSync();
  const sdk = useGlobalSDK();
  const command = useCommand();
  const language = useLanguage();
  const navigate = useNavigate();
  const location = useLocation();
  const store = createMemo(() => sync.child(props.directory)[0]);
  const sessions = createMemo(() => listSessions(store().session, store().session_status));
  const openID = () => location.pathname.match(/\/session\/([^/]+)/)?.[1];

  const prefetch = (id: string) => {
    const directory = props.directory;
    const [s, set] = sync.child(directory, { pin: false });
    if (shouldSkipSessionPrefetch(s.message[id] !== undefined, getSessionPrefetch(directory, id), PAGE_SIZE)) return;
    const client = sdk.createClient({ directory, throwOnError: true });
    void runSessionPrefetch(directory, id, async (version, signal) => {
      const page = await fetchMessages(client, id, PAGE_SIZE, undefined, signal);
      if (!isSessionPrefetchCurrent(directory, id, version)) return;
      set("message", id, page.messages);
      for (const [message, parts] of page.parts) set("part", message, parts);
      setSessionPrefetch(directory, id, { limit: page.messages.length, cursor: page.cursor, complete: !page.cursor });
    }).catch(() => undefined);
  };
  const open = (id: string) => {
    preserveSession(id);
    navigate(`/${base64Encode(props.directory)}/session/${id}`);
  };

  // The panel's edge drags its width, within the panels' bounds.
  const startResize = (e: PointerEvent) => {
    e.preventDefault();
    const from = e.clientX;
    const width = layout.sidebar.width();
    // The edge is at the end side: to the left in right-to-left text.
    const sign = getComputedStyle(e.currentTarget as Element).direction === "rtl" ? -1 : 1;
    const moveTo = (m: PointerEvent) => layout.sidebar.resize(clampPanel(width + sign * (m.clientX - from)));
    const stop = () => {
      window.removeEventListener("pointermove", moveTo);
      window.removeEventListener("pointerup", stop);
    };
    window.addEventListener("pointermove", moveTo);
    window.addEventListener("pointerup", stop);
  };

  return (
    <aside
      data-slot="sidebar-panel"
      class="relative flex min-h-0 shrink-0 flex-col gap-1 border-e border-[var(--border-base)] p-2"
      style={{ width: `${clampPanel(layout.sidebar.width())}px` }}
    >
      <Button
        data-slot="sidebar-new-session"
        icon="plus-small"
        variant="ghost"
        style={{ "justify-content": "flex-start" }}
        onClick={() => command.trigger("session.new", "sidebar")}
      >
        {language.t("command.session.new")}
      </Button>
      <ul data-slot="sidebar-sessions" class="flex min-h-0 flex-col gap-0.5 overflow-y-auto">
        <For each={sessions()}>
          {(session) => (
            <li>
              <button
                type="button"
                data-slot="sidebar-session"
                data-session={session.id}
                data-busy={session.busy ? "" : undefined}
                data-current={openID() === session.id ? "" : undefined}
                class="flex w-full items-center gap-2 truncate rounded px-2 py-1 text-start text-sm hover:bg-[color-mix(in_srgb,var(--text-strong)_10%,transparent)] data-[current]:bg-[color-mix(in_srgb,var(--accent-base)_18%,transparent)] data-[current]:shadow-[inset_3px_0_0_var(--accent-base)]"
                onPointerEnter={() => prefetch(session.id)}
                onFocus={() => prefetch(session.id)}
                onClick={() => open(session.id)}
              >
                <span class="min-w-0 flex-1 truncate">{session.title || session.id}</span>
                <Show when={session.busy}>
                  <span
                    data-slot="sidebar-session-busy"
                    class="size-2 shrink-0 animate-pulse rounded-full bg-[var(--icon-warning-base,orange)]"
                  />
                </Show>
              </button>
            </li>
          )}
        </For>
      </ul>
      <div
        data-slot="sidebar-resize"
        class="absolute inset-y-0 -end-1 w-2 cursor-col-resize"
        onPointerDown={startResize}
      />
    </aside>
  );
}
