// The frame around every routed screen: for now a narrow rail with the home
// link and the command palette, the toast region, and the deep-link inbox.
import { A, useLocation, useNavigate } from "@solidjs/router";
import { createSignal, lazy, onCleanup, onMount, Show, type JSX } from "solid-js";
import { showChunk, useDialog } from "../kit/dialog";
import { setNavigate } from "../kit/navigate";
import { IconButton } from "../kit/button";
import type { IconName } from "../kit/icons";
import { Mark } from "../kit/logo";
import { showToast, ToastRegion } from "../kit/toast";
import { TooltipKeybind } from "../kit/tooltip";
import { useLanguage } from "../i18n/language";
import { DEEP_LINK_EVENT } from "../shell/deep-links";
import { halviGlobal } from "../shell/halvi-global";
import { PALETTE_COMMAND, useCommand } from "../contexts/command";
import { useLayout } from "../contexts/layout";
import { useGlobalSDK } from "../sync/global-sdk";
import { base64Encode } from "../shell/base64";
import { ContextsTestHook } from "./contexts-test-hook";
import { ServerStatus, useOpenServerDialog } from "./server-status";
import { frameCommands } from "./frame-commands";
import { createDeepLinkQueue } from "./deep-link-actions";
import { offerPromptDraft } from "../contexts/prompt";
import { RailProjects, SessionPanel, useCurrentDirectory } from "./sidebar-projects";

// The rail's dialogs are chunks of their own, fetched as one is first opened:
// none is part of home's first paint. Fetched a task after the frame, their
// parsing fell before that paint; fetched later, it fell among the first clicks.
const CommandPalette = lazy(() => import("./palette").then((m) => ({ default: m.CommandPalette })));
const SettingsDialog = lazy(() => import("../dialogs/settings-dialog").then((m) => ({ default: m.SettingsDialog })));
const DialogSelectDirectory = lazy(() =>
  import("../dialogs/dialog-select-directory").then((m) => ({ default: m.DialogSelectDirectory })),
);

/** Takes the links collected so far out of the page global. */
function takeDeepLinks(): string[] {
  const global = halviGlobal();
  const links = global.deepLinks ?? [];
  global.deepLinks = [];
  return links;
}

/** A button of the rail that runs one command, named with its shortcut in a tooltip. */
function RailCommand(props: {
  slot: string;
  icon: IconName;
  label: string;
  keybind?: string;
  pressed?: boolean;
  run: () => void;
}) {
  return (
    <TooltipKeybind title={props.label} keybind={props.keybind ?? ""} placement={railSide()}>
      <IconButton
        data-slot={props.slot}
        icon={props.icon}
        variant="ghost"
        size="large"
        aria-label={props.label}
        aria-keyshortcuts={props.keybind || undefined}
        aria-pressed={props.pressed}
        onClick={() => props.run()}
      />
    </TooltipKeybind>
  );
}

// Tooltips open beside the rail, towards the content, whichever way the text runs.
const railSide = () => (document.documentElement.dir === "rtl" ? "left" : "right");

export default function SidebarLayout(props: { children?: JSX.Element }): JSX.Element {
  const navigate = useNavigate();
  const location = useLocation();
  const dialog = useDialog();
  const language = useLanguage();
  const command = useCommand();
  const layout = useLayout();
  const sdk = useGlobalSDK();
  const currentDirectory = useCurrentDirectory();
  const openPalette = () => showChunk(dialog, CommandPalette, () => <CommandPalette />);
  const openServers = useOpenServerDialog();
  const openProject = (directory: string) => {
    void layout.projects.open(directory);
    navigate(`/${base64Encode(directory)}`);
  };
  const chooseProject = () =>
    showChunk(dialog, DialogSelectDirectory, () => (
      <DialogSelectDirectory
        onSelect={(result) => {
          const directory = Array.isArray(result) ? result[0] : result;
          if (directory !== undefined) openProject(directory);
        }}
      />
    ));
  command.register("sidebar", () => [
    {
      id: "file.open",
      title: language.t("command.file.open") ?? "",
      category: language.t("command.category.file"),
      onSelect: openPalette,
    },
    {
      id: "project.open",
      title: language.t("command.project.open") ?? "",
      category: language.t("command.category.project"),
      onSelect: chooseProject,
    },
    {
      id: "settings.open",
      title: language.t("command.settings.open") ?? "",
      category: language.t("command.category.settings"),
      onSelect: () => showChunk(dialog, SettingsDialog, () => <SettingsDialog />),
    },
    {
      id: "server.switch",
      title: language.t("command.server.switch") ?? "",
      category: language.t("command.category.server"),
      onSelect: openServers,
    },
    ...frameCommands({
      t: (key) => language.t(key),
      layout,
      navigate: (to) => (typeof to === "number" ? navigate(to) : navigate(to)),
      pathname: () => location.pathname,
    }),
  ]);
  setNavigate((href) => navigate(href));
  onCleanup(() => setNavigate(undefined));

  // Links that came before the frame mounted are in the page global; later
  // ones are announced. Each is taken out of the global once and acted on in order.
  const actOn = createDeepLinkQueue({
    known: async (directory) => {
      const answer = await sdk.createClient({ directory }).file.list({ directory, path: "" });
      return !!answer && answer.error === undefined && Array.isArray(answer.data);
    },
    resolve: async (directory) => {
      const answer = await sdk.createClient({ directory, throwOnError: true }).path.get();
      return answer.data.directory || directory;
    },
    openProject: (directory) => layout.projects.open(directory),
    navigate: (href) => navigate(href),
    setDraft: offerPromptDraft,
    fail: () =>
      showToast({
        variant: "error",
        title: language.t("common.requestFailed"),
        description: language.t("directory.error.invalidUrl"),
      }),
  });
  const [deepLinks, setDeepLinks] = createSignal(0);
  // The routed screen and the toast region mount a task after the frame: the
  // frame and home rendered in one task made the start's longest. Toasts
  // raised before then wait in the region's queue.
  const [settled, setSettled] = createSignal(false);
  onMount(() => {
    const timer = setTimeout(() => setSettled(true), 0);
    onCleanup(() => clearTimeout(timer));
  });
  onMount(() => {
    const take = () => {
      const links = takeDeepLinks();
      if (links.length === 0) return;
      setDeepLinks((n) => n + links.length);
      void actOn(links);
    };
    take();
    window.addEventListener(DEEP_LINK_EVENT, take);
    onCleanup(() => window.removeEventListener(DEEP_LINK_EVENT, take));
  });

  return (
    <div data-component="sidebar-layout" data-deep-links={deepLinks()} class="flex min-h-0 flex-1">
      {/* Only the project list scrolls: the commands around it stay in the window however many projects are open. */}
      <nav
        data-slot="sidebar"
        class="flex min-h-0 w-12 shrink-0 flex-col items-center gap-2 border-e border-[var(--border-strong)] py-3"
      >
        <A href="/" data-slot="sidebar-home" aria-label="Halvi" class="shrink-0">
          <Mark class="size-7" />
        </A>
        <RailProjects />
        <div data-slot="sidebar-commands" class="flex shrink-0 flex-col items-center gap-2">
          <RailCommand
            slot="sidebar-palette"
            icon="dot-grid"
            label={language.t("command.palette") ?? ""}
            keybind={command.keybind(PALETTE_COMMAND)}
            run={() => command.trigger("file.open", "palette")}
          />
          <RailCommand
            slot="sidebar-open-project"
            icon="folder-open"
            label={language.t("command.project.open") ?? ""}
            keybind={command.keybind("project.open")}
            run={() => command.trigger("project.open", "sidebar")}
          />
          <RailCommand
            slot="sidebar-toggle"
            icon="sidebar"
            label={language.t("command.sidebar.toggle") ?? ""}
            keybind={command.keybind("sidebar.toggle")}
            pressed={layout.sidebar.opened()}
            run={() => command.trigger("sidebar.toggle", "sidebar")}
          />
        </div>
        <div data-slot="sidebar-footer" class="mt-auto flex shrink-0 flex-col items-center gap-2">
          <RailCommand
            slot="sidebar-settings"
            icon="settings"
            label={language.t("sidebar.settings") ?? ""}
            keybind={command.keybind("settings.open")}
            run={() => command.trigger("settings.open", "sidebar")}
          />
          <ServerStatus slot="sidebar-server" onClick={() => command.trigger("server.switch", "sidebar")} />
        </div>
      </nav>
      <Show when={layout.sidebar.opened()}>
        <Show
          when={currentDirectory()}
          keyed
          fallback={
            <aside
              data-slot="sidebar-panel"
              class="flex shrink-0 flex-col gap-1 border-e border-[var(--border-base)] p-3 text-sm"
              style={{ width: `${layout.sidebar.width()}px` }}
            >
              {/* On the home route the rail may well hold projects: then none is chosen, not none open. */}
              <Show
                when={layout.projects.list().length === 0}
                fallback={<p class="text-(--text-weak)">{language.t("sidebar.chooseProject")}</p>}
              >
                <p class="font-medium">{language.t("sidebar.empty.title")}</p>
                <p class="text-(--text-weak)">{language.t("sidebar.empty.description")}</p>
              </Show>
            </aside>
          }
        >
          {(directory) => <SessionPanel directory={directory} />}
        </Show>
      </Show>
      <div data-slot="sidebar-main" class="flex min-h-0 min-w-0 flex-1 flex-col">
        <Show when={settled()}>{props.children}</Show>
      </div>
      <Show when={settled()}>
        <ToastRegion />
      </Show>
      <ContextsTestHook />
    </div>
  );
}
