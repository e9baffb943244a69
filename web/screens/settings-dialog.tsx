// The settings dialog: the interface's preferences, each changed through the
// setter of the context that keeps it, and the keyboard shortcuts of every
// command the catalog knows.
import { createEffect, createMemo, createResource, createSignal, For, on, onCleanup, Show, type JSX } from "solid-js";
import { Dialog } from "../kit/dialog";
import { PALETTE_COMMAND, PALETTE_KEYBIND, useCommand } from "../contexts/command";
import { formatKeybind } from "../contexts/keybind";
import { MONO_FONTS } from "../contexts/mono-font";
import { useSettings } from "../contexts/settings";
import { useServer } from "../server/server";
import type { KeyArg } from "../i18n/dictionaries";
import { useLanguage, type LanguageKey } from "../i18n/language";
import { Button } from "../kit/button";
import { pushLayer } from "../kit/layers";
import { Select } from "../kit/select";
import { Icon } from "../kit/icon";
import { THEMES, useTheme, type ColorScheme } from "../kit/theme";
import { showToast } from "../kit/toast";
import { Tooltip } from "../kit/tooltip";
import { usePlatform } from "../shell/platform-context";
import { keybindFromEvent, shortcutConflicts, type ShortcutEntry } from "./shortcut-capture";

const FONT_SIZES = [10, 11, 12, 13, 14, 15, 16, 18, 20, 22, 24];
const camel = (id: string) => id.replace(/-([a-z])/g, (_, c: string) => c.toUpperCase());

interface Option<T> {
  value: T;
  label: string;
}

/** A pick among a few values: the kit's select, opening their list below it. */
function Choice<T extends string | number>(props: {
  slot: string;
  value: T;
  label?: string;
  options: readonly Option<T>[];
  onChange: (value: T) => void;
}): JSX.Element {
  return (
    <Select
      data-slot={props.slot}
      value={props.value}
      label={props.label}
      options={props.options}
      onChange={(value) => props.onChange(value)}
    />
  );
}

function Toggle(props: { slot: string; checked: boolean; label: string; onChange: (value: boolean) => void }) {
  return (
    <button
      type="button"
      role="switch"
      data-slot={props.slot}
      aria-checked={props.checked}
      aria-label={props.label}
      class="relative h-5 w-9 shrink-0 rounded-full transition-colors"
      style={{ background: props.checked ? "var(--accent-base)" : "var(--border-strong, var(--border-base))" }}
      onClick={() => props.onChange(!props.checked)}
    >
      <span
        class="absolute top-0.5 size-4 rounded-full bg-white shadow-sm transition-[inset-inline-start]"
        style={{ "inset-inline-start": props.checked ? "18px" : "2px" }}
      />
    </button>
  );
}

function Row(props: { slot: string; title: string; description?: string; extra?: JSX.Element; children: JSX.Element }) {
  return (
    <div data-slot={props.slot} class="flex items-center justify-between gap-4 py-2">
      <div class="min-w-0">
        <div class="flex items-center gap-1 text-sm font-medium">
          {props.title}
          {props.extra}
        </div>
        <Show when={props.description}>
          <div class="text-xs text-(--text-weak)">{props.description}</div>
        </Show>
      </div>
      {props.children}
    </div>
  );
}

function Section(props: { title: string; children: JSX.Element }) {
  return (
    <section class="flex flex-col">
      <h3 class="pt-3 pb-1 text-xs font-semibold uppercase text-(--text-weak)">{props.title}</h3>
      <div class="flex flex-col divide-y divide-[var(--border-base)]">{props.children}</div>
    </section>
  );
}

const ALERT_KINDS = ["agent", "permissions", "errors"] as const;
type AlertKind = (typeof ALERT_KINDS)[number];

/** One toggle per kind of alert; notifications and sounds differ only in their texts and settings. */
function AlertSection(props: {
  slot: "notifications" | "sounds";
  title: string;
  rowTitle: (kind: AlertKind) => string;
  rowDescription: (kind: AlertKind) => string;
  checked: (kind: AlertKind) => boolean;
  onChange: (kind: AlertKind, on: boolean) => void;
}) {
  return (
    <Section title={props.title}>
      <For each={ALERT_KINDS}>
        {(kind) => (
          <Row
            slot={`settings-${props.slot}-${kind}`}
            title={props.rowTitle(kind)}
            description={props.rowDescription(kind)}
          >
            <Toggle
              slot={`settings-${props.slot}-${kind}-toggle`}
              checked={props.checked(kind)}
              label={props.rowTitle(kind)}
              onChange={(v) => props.onChange(kind, v)}
            />
          </Row>
        )}
      </For>
    </Section>
  );
}

function GeneralTab(): JSX.Element {
  const settings = useSettings();
  const command = useCommand();
  const server = useServer();
  const language = useLanguage();
  const theme = useTheme();
  const platform = usePlatform();
  const t = <S extends string>(key: KeyArg<LanguageKey, S>) => language.t<S>(key) ?? key;
  const [display, { mutate }] = createResource(() => platform.getDisplayBackend?.() ?? Promise.resolve(null));
  const general = settings.general;
  const toggles: [string, () => boolean, (v: boolean) => void][] = [
    ["reasoningSummaries", general.showReasoningSummaries, general.setShowReasoningSummaries],
    ["shellToolPartsExpanded", general.shellToolPartsExpanded, general.setShellToolPartsExpanded],
    ["editToolPartsExpanded", general.editToolPartsExpanded, general.setEditToolPartsExpanded],
  ];
  const soundOn = { agent: "agentEnabled", permissions: "permissionsEnabled", errors: "errorsEnabled" } as const;
  const sounds = settings.sounds as unknown as Record<string, (v?: boolean) => boolean> & Record<string, any>;
  const notifications = settings.notifications as unknown as Record<string, any>;
  const setter = (name: string) => `set${name[0]!.toUpperCase()}${name.slice(1)}`;
  return (
    <div data-slot="settings-general" class="flex flex-col">
      <Section title={t("settings.general.section.appearance")}>
        <Row
          slot="settings-language"
          title={t("settings.general.row.language.title")}
          description={t("settings.general.row.language.description")}
        >
          <Choice
            label={t("settings.general.row.language.title")}
            slot="settings-language-choice"
            value={language.locale()}
            options={language.locales.map((l) => ({ value: l, label: language.label(l) }))}
            onChange={(l) => language.setLocale(l)}
          />
        </Row>
        <Row
          slot="settings-color-scheme"
          title={t("settings.general.row.colorScheme.title")}
          description={t("settings.general.row.colorScheme.description")}
        >
          <Choice<ColorScheme>
            label={t("settings.general.row.colorScheme.title")}
            slot="settings-color-scheme-choice"
            value={theme.colorScheme()}
            options={(["system", "light", "dark"] as const).map((s) => ({ value: s, label: t(`theme.scheme.${s}`) }))}
            onChange={(s) => theme.setColorScheme(s)}
          />
        </Row>
        <Row
          slot="settings-theme"
          title={t("settings.general.row.theme.title")}
          description={t("settings.general.row.theme.description")}
        >
          <Choice
            label={t("settings.general.row.theme.title")}
            slot="settings-theme-choice"
            value={theme.themeId()}
            options={theme.themes().map((id) => ({ value: id, label: THEMES[id]?.name ?? id }))}
            onChange={(id) => theme.setTheme(id)}
          />
        </Row>
        <Row
          slot="settings-font"
          title={t("settings.general.row.font.title")}
          description={t("settings.general.row.font.description")}
        >
          <Choice
            label={t("settings.general.row.font.title")}
            slot="settings-font-choice"
            value={settings.appearance.font()}
            options={MONO_FONTS.map((id) => ({ value: id, label: t(`font.option.${camel(id)}`) }))}
            onChange={(id) => settings.appearance.setFont(id)}
          />
        </Row>
        <Row
          slot="settings-font-size"
          title={t("settings.general.row.fontSize.title")}
          description={t("settings.general.row.fontSize.description")}
        >
          <Choice
            label={t("settings.general.row.fontSize.title")}
            slot="settings-font-size-choice"
            value={settings.appearance.fontSize()}
            options={FONT_SIZES.map((n) => ({ value: n, label: `\u2066${n}\u00a0px\u2069` }))}
            onChange={(n) => settings.appearance.setFontSize(n)}
          />
        </Row>
      </Section>
      <Section title={t("dialog.server.title")}>
        <Row slot="settings-server" title={server.name()}>
          <Button
            data-slot="settings-server-open"
            variant="secondary"
            icon="server"
            onClick={() => command.trigger("server.switch", "settings")}
          >
            {t("command.server.switch")}
          </Button>
        </Row>
        <Row slot="settings-project" title={t("command.project.open")} description={t("home.empty.description")}>
          <Button
            data-slot="settings-project-open"
            variant="secondary"
            icon="folder-open"
            onClick={() => command.trigger("project.open", "settings")}
          >
            {t("command.project.open")}
          </Button>
        </Row>
      </Section>
      <Section title={t("settings.general.section.feed")}>
        <Row
          slot="settings-followup"
          title={t("settings.general.row.followup.title")}
          description={t("settings.general.row.followup.description")}
        >
          <Choice
            label={t("settings.general.row.followup.title")}
            slot="settings-followup-choice"
            value={general.followup()}
            options={(["steer", "queue"] as const).map((v) => ({
              value: v,
              label: t(`settings.general.row.followup.option.${v}`),
            }))}
            onChange={(v) => general.setFollowup(v)}
          />
        </Row>
        <For each={toggles}>
          {([name, get, set]) => (
            <Row
              slot={`settings-${name}`}
              title={t(`settings.general.row.${name}.title`)}
              description={t(`settings.general.row.${name}.description`)}
            >
              <Toggle
                slot={`settings-${name}-toggle`}
                checked={get()}
                label={t(`settings.general.row.${name}.title`)}
                onChange={set}
              />
            </Row>
          )}
        </For>
      </Section>
      <Section title={t("settings.general.section.updates")}>
        <Row
          slot="settings-releaseNotes"
          title={t("settings.general.row.releaseNotes.title")}
          description={t("settings.general.row.releaseNotes.description")}
        >
          <Toggle
            slot="settings-releaseNotes-toggle"
            checked={general.releaseNotes()}
            label={t("settings.general.row.releaseNotes.title")}
            onChange={general.setReleaseNotes}
          />
        </Row>
      </Section>
      <Show when={display() !== undefined && display() !== null}>
        <Section title={t("settings.general.section.display")}>
          <Row
            slot="settings-wayland"
            title={t("settings.general.row.wayland.title")}
            description={t("settings.general.row.wayland.description")}
            extra={
              <Tooltip value={t("settings.general.row.wayland.tooltip")}>
                <span data-slot="settings-wayland-info" class="inline-flex opacity-60">
                  <Icon name="info" size="small" />
                </span>
              </Tooltip>
            }
          >
            <Toggle
              slot="settings-wayland-toggle"
              checked={display() === "wayland"}
              label={t("settings.general.row.wayland.title")}
              onChange={(on) => {
                const backend = on ? "wayland" : "auto";
                mutate(backend);
                void platform.setDisplayBackend(backend).catch(() => mutate(on ? "auto" : "wayland"));
              }}
            />
          </Row>
        </Section>
      </Show>
      <AlertSection
        slot="notifications"
        title={t("settings.general.section.notifications")}
        rowTitle={(kind) => t(`settings.general.notifications.${kind}.title`)}
        rowDescription={(kind) => t(`settings.general.notifications.${kind}.description`)}
        checked={(kind) => notifications[kind]()}
        onChange={(kind, v) => notifications[setter(kind)](v)}
      />
      <AlertSection
        slot="sounds"
        title={t("settings.general.section.sounds")}
        rowTitle={(kind) => t(`settings.general.sounds.${kind}.title`)}
        rowDescription={(kind) => t(`settings.general.sounds.${kind}.description`)}
        checked={(kind) => sounds[soundOn[kind]]!()}
        onChange={(kind, v) => sounds[setter(soundOn[kind])](v)}
      />
    </div>
  );
}

function ShortcutsTab(): JSX.Element {
  const settings = useSettings();
  const command = useCommand();
  const language = useLanguage();
  const t = <S extends string>(key: KeyArg<LanguageKey, S>) => language.t<S>(key) ?? key;
  const [query, setQuery] = createSignal("");
  const [capturing, setCapturing] = createSignal<string>();
  const [conflict, setConflict] = createSignal<{ titles: string; text: string }>();

  const entries = createMemo((): (ShortcutEntry & { category: string })[] => {
    const list = command.catalog().map((e) => ({
      id: e.id,
      title: e.title,
      keybind: e.keybind,
      category: e.category || t("settings.shortcuts.group.general"),
    }));
    if (!list.some((e) => e.id === PALETTE_COMMAND))
      list.unshift({
        id: PALETTE_COMMAND,
        title: t("command.palette"),
        keybind: PALETTE_KEYBIND,
        category: t("settings.shortcuts.group.general"),
      });
    return list;
  });
  const groups = createMemo(() => {
    const q = query().trim().toLowerCase();
    const byGroup = new Map<string, (ShortcutEntry & { category: string })[]>();
    for (const entry of entries()) {
      const shown = command.keybind(entry.id).toLowerCase();
      if (q && !`${entry.title} ${entry.category} ${shown}`.toLowerCase().includes(q)) continue;
      const group = byGroup.get(entry.category) ?? [];
      group.push(entry);
      byGroup.set(entry.category, group);
    }
    return [...byGroup];
  });

  // While a row waits for keys, every key press is the new shortcut's (Escape gives up).
  const onKey = (event: KeyboardEvent) => {
    const id = capturing();
    if (!id) return;
    event.preventDefault();
    event.stopImmediatePropagation();
    if (event.key === "Escape" && !event.ctrlKey && !event.altKey && !event.shiftKey && !event.metaKey) {
      setCapturing(undefined);
      setConflict(undefined);
      return;
    }
    const text = keybindFromEvent(event);
    if (!text) return;
    const clash = shortcutConflicts(id, text, entries(), settings.keybinds.get);
    if (clash.length > 0) {
      setConflict({ titles: clash.map((e) => e.title).join(", "), text });
      return;
    }
    setConflict(undefined);
    setCapturing(undefined);
    settings.keybinds.set(id, text);
  };
  window.addEventListener("keydown", onKey, true);
  onCleanup(() => window.removeEventListener("keydown", onKey, true));
  // A row waiting for keys is a layer of its own: Escape gives up the capture, not the dialog.
  createEffect(
    on(capturing, (id) => {
      if (!id) return;
      onCleanup(
        pushLayer({
          onEscape: () => {
            setCapturing(undefined);
            setConflict(undefined);
          },
        }),
      );
    }),
  );

  const conflictText = () => {
    const c = conflict();
    if (!c) return "";
    const keybind = formatKeybind(c.text, (key) => language.t(key));
    return language.t("settings.shortcuts.conflict.description", { keybind, titles: c.titles });
  };

  return (
    <div data-slot="settings-shortcuts" class="flex flex-col gap-2">
      <div class="flex items-center gap-2">
        <input
          data-slot="settings-shortcuts-search"
          type="search"
          class="min-w-0 flex-1 rounded-md border border-[var(--border-base)] bg-transparent px-2 py-1 text-sm"
          placeholder={t("settings.shortcuts.search.placeholder")}
          value={query()}
          onInput={(e) => setQuery(e.currentTarget.value)}
        />
        <Button
          data-slot="settings-shortcuts-reset"
          variant="ghost"
          onClick={() => {
            settings.keybinds.resetAll();
            setCapturing(undefined);
            setConflict(undefined);
            showToast({
              title: t("settings.shortcuts.reset.toast.title"),
              description: t("settings.shortcuts.reset.toast.description"),
            });
          }}
        >
          {t("settings.shortcuts.reset.button")}
        </Button>
      </div>
      <Show when={conflict()}>
        <div
          data-slot="settings-shortcuts-conflict"
          role="alert"
          class="rounded-md px-2 py-1 text-sm text-[var(--danger-base)]"
        >
          <strong>{t("settings.shortcuts.conflict.title")}</strong> {conflictText()}
        </div>
      </Show>
      <Show
        when={groups().length > 0}
        fallback={<p class="text-sm text-(--text-weak)">{t("settings.shortcuts.search.empty")}</p>}
      >
        <For each={groups()}>
          {([group, list]) => (
            <section data-slot="settings-shortcut-group" data-group={group}>
              <h3 class="pt-2 pb-1 text-xs font-semibold uppercase text-(--text-weak)">{group}</h3>
              <For each={list}>
                {(entry) => (
                  <div
                    data-slot="settings-shortcut"
                    data-command={entry.id}
                    class="flex items-center justify-between gap-4 py-1 text-sm"
                  >
                    <span class="min-w-0 truncate">{entry.title}</span>
                    <button
                      type="button"
                      data-slot="settings-shortcut-keybind"
                      data-capturing={capturing() === entry.id ? "" : undefined}
                      class="min-w-28 rounded-md border border-[var(--border-base)] px-2 py-0.5 text-right font-mono text-xs data-[capturing]:border-[var(--accent-base)]"
                      onClick={() => {
                        setConflict(undefined);
                        setCapturing(capturing() === entry.id ? undefined : entry.id);
                      }}
                    >
                      {capturing() === entry.id
                        ? t("settings.shortcuts.pressKeys")
                        : command.keybind(entry.id) || t("settings.shortcuts.unassigned")}
                    </button>
                  </div>
                )}
              </For>
            </section>
          )}
        </For>
      </Show>
    </div>
  );
}

export function SettingsDialog(props: { tab?: "general" | "shortcuts" }): JSX.Element {
  const language = useLanguage();
  const [tab, setTab] = createSignal(props.tab ?? "general");
  const tabs = ["general", "shortcuts"] as const;
  return (
    <Dialog title={language.t("sidebar.settings")} size="large" class="settings-dialog">
      <div data-component="settings-dialog" class="flex min-h-0 flex-col gap-2">
        <div role="tablist" class="flex gap-1 border-b border-[var(--border-base)]">
          <For each={tabs}>
            {(id) => (
              <button
                type="button"
                role="tab"
                data-slot={`settings-tab-${id}`}
                aria-selected={tab() === id}
                class="px-3 py-1.5 text-sm aria-selected:border-b-2 aria-selected:border-[var(--accent-base)] aria-selected:font-medium"
                onClick={(e) => {
                  setTab(id);
                  // A tab opens at its top, its search field in sight, not at the last tab's scroll.
                  const body = e.currentTarget.closest('[data-slot="dialog-body"]');
                  if (body) body.scrollTop = 0;
                }}
              >
                {language.t(`settings.tab.${id}`)}
              </button>
            )}
          </For>
        </div>
        <div class="min-h-0 overflow-y-auto pr-1" style={{ "max-height": "min(60vh, 560px)" }}>
          <Show when={tab() === "general"} fallback={<ShortcutsTab />}>
            <GeneralTab />
          </Show>
        </div>
      </div>
    </Dialog>
  );
}
