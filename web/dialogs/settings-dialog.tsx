// The settings dialog: the interface's preferences (settings-general.tsx)
// and the keyboard shortcuts of every command (settings-shortcuts.tsx).
import { createSignal, For, Show, type JSX } from "solid-js";
import { useLanguage } from "../i18n/language";
import { Dialog } from "../kit/dialog";
import { GeneralTab } from "./settings-general";
import { ShortcutsTab } from "./settings-shortcuts";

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
