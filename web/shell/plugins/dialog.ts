// Page side of the dialog plugin.
import { invoke } from "../ipc";

export interface OpenDialogOptions {
  directory: boolean;
  multiple: boolean;
  title: string;
}

/** Answers the chosen path, the list of paths (multiple), or null when cancelled. */
export function openDialog(options: OpenDialogOptions): Promise<string | string[] | null> {
  return invoke("plugin:dialog|open", { options });
}

export function saveDialog(options: { title: string; defaultPath: string | null }): Promise<string | null> {
  return invoke("plugin:dialog|save", { options });
}

export type MessageKind = "info" | "warning" | "error";

export async function messageDialog(message: string, options: { title: string; kind: MessageKind }): Promise<void> {
  await invoke("plugin:dialog|message", { message, title: options.title, kind: options.kind });
}

/** A yes/no question; answers whether the user confirmed. */
export function confirmDialog(message: string, options: { title: string; kind: MessageKind }): Promise<boolean> {
  return invoke("plugin:dialog|confirm", { message, title: options.title, kind: options.kind });
}
