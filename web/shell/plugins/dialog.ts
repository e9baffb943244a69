// Page side of the dialog plugin.
import {
  pluginCommands,
  type MessageKind,
  type OpenDialogAnswer,
  type OpenDialogOptions,
  type SaveDialogOptions,
} from "../bindings";

export type { MessageKind, OpenDialogAnswer, OpenDialogOptions, SaveDialogOptions };

/** Answers the chosen path, the list of paths (multiple), or null when cancelled. */
export function openDialog(options: OpenDialogOptions): Promise<OpenDialogAnswer> {
  return pluginCommands.dialog.open(options);
}

export function saveDialog(options: SaveDialogOptions): Promise<string | null> {
  return pluginCommands.dialog.save(options);
}

export async function messageDialog(message: string, options: { title: string; kind: MessageKind }): Promise<void> {
  await pluginCommands.dialog.message(message, options.title, options.kind);
}

/** A yes/no question; answers whether the user confirmed. */
export function confirmDialog(message: string, options: { title: string; kind: MessageKind }): Promise<boolean> {
  return pluginCommands.dialog.confirm(message, options.title, options.kind);
}
