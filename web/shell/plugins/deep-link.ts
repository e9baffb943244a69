// Page side of the deep-link plugin.
import { pluginCommands } from "../bindings";
import { listen, type Unlisten } from "../ipc";

export const NEW_URL_EVENT = "deep-link://new-url";

/** The deep links the program was started with, or null. */
export function getCurrentDeepLinks(): Promise<string[] | null> {
  return pluginCommands.deepLink.getCurrent();
}

/** Deep links received later (a second launch), one list per event. */
export function onDeepLinks(handler: (urls: string[]) => void): Promise<Unlisten> {
  return listen<string[]>(NEW_URL_EVENT, handler);
}
