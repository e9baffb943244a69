// Page side of the window plugin, for the main window.
import { pluginCommands } from "../bindings";

export const MAIN_WINDOW = "main";

export function isWindowFocused(label = MAIN_WINDOW): Promise<boolean> {
  return pluginCommands.window.isFocused(label);
}

/** Shows, unminimises and focuses a window; each step's failure is ignored. */
export async function bringWindowForward(label = MAIN_WINDOW): Promise<void> {
  const { show, unminimize, setFocus } = pluginCommands.window;
  for (const step of [show, unminimize, setFocus]) await step(label).catch(() => {});
}
