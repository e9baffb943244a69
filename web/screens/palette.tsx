// The command palette: every option of the command context, filtered.
import { Show, type JSX } from "solid-js";
import { Dialog, useDialog } from "../kit/dialog";
import { useCommand, type CommandOption } from "../contexts/command";
import { useLanguage } from "../i18n/language";
import { List } from "../kit/list";

export function CommandPalette(): JSX.Element {
  const dialog = useDialog();
  const command = useCommand();
  const language = useLanguage();
  return (
    <Dialog title={language.t("command.palette")}>
      <List<CommandOption>
        items={command.options().filter((option) => !option.disabled && option.id !== "file.open")}
        key={(option) => option.id}
        filterKeys={["title", "description", "category"]}
        search={{ placeholder: language.t("palette.search.placeholder") ?? "", autofocus: true }}
        emptyMessage={language.t("palette.empty")}
        onSelect={(option) => {
          dialog.close();
          option?.onSelect("palette");
        }}
      >
        {(option) => (
          <span data-slot="palette-option">
            <span data-slot="palette-option-title">
              <Show when={option.category}>
                <span data-slot="palette-option-category">{option.category}: </span>
              </Show>
              {option.title}
            </span>
            <kbd data-slot="palette-option-keybind">{command.keybind(option.id)}</kbd>
          </span>
        )}
      </List>
    </Dialog>
  );
}
