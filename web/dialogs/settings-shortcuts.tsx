// The settings dialog's shortcuts tab: every command the catalog knows with
// its keyboard shortcut, searched, captured from the keys pressed, refused
// when another command has it.
import { createEffect, createMemo, createSignal, For, on, onCleanup, Show, type JSX } from "solid-js";
import { PALETTE_COMMAND, PALETTE_KEYBIND, useCommand } from "../contexts/command";
import { formatKeybind } from "../contexts/keybind";
import { useSettings } from "../contexts/settings";
import type { KeyArg } from "../i18n/dictionaries";
import { useLanguage, type LanguageKey } from "../i18n/language";
import { Button } from "../kit/button";
import { pushLayer } from "../kit/layers";
import { showToast } from "../kit/toast";
import { keybindFromEvent, shortcutConflicts, type ShortcutEntry } from "./shortcut-capture";

export function ShortcutsTab(): JSX.Element {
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
