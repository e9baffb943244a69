// Page side of the window plugin, for the main window.
import { invoke } from "../ipc";

export const MAIN_WINDOW = "main";

export function isWindowFocused(label = MAIN_WINDOW): Promise<boolean> {
  return invoke("plugin:window|is_focused", { label });
}

/** Shows, unminimises and focuses a window; each step's failure is ignored. */
export async function bringWindowForward(label = MAIN_WINDOW): Promise<void> {
  for (const cmd of ["show", "unminimize", "set_focus"])
    await invoke(`plugin:window|${cmd}`, { label }).catch(() => {});
}
