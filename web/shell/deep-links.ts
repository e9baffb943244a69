// Collects deep links into `window.__HALVI__.deepLinks` and announces each
// batch with "halvi:deep-link", also before anyone listens: the sidebar
// drains the list when it mounts.
import { halviGlobal } from "./halvi-global";
import { getCurrentDeepLinks, onDeepLinks } from "./plugins/deep-link";

export const DEEP_LINK_EVENT = "halvi:deep-link";

export interface DeepLinkDetail {
  urls: string[];
}

export function emitDeepLinks(urls: string[]): void {
  if (!Array.isArray(urls) || urls.length === 0) return;
  const global = halviGlobal();
  global.deepLinks = [...(global.deepLinks ?? []), ...urls];
  window.dispatchEvent(new CustomEvent<DeepLinkDetail>(DEEP_LINK_EVENT, { detail: { urls } }));
}

/** Takes the links of the program's start, then every later batch. */
export async function listenForDeepLinks(): Promise<void> {
  await Promise.all([
    getCurrentDeepLinks().then(
      (urls) => emitDeepLinks(urls ?? []),
      () => {},
    ),
    onDeepLinks(emitDeepLinks).catch(() => {}),
  ]);
}
