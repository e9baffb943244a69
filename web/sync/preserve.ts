// The sessions the views have open, which the caches never evict: the sidebar
// sets the one it opened, every directory's Sync reads it.
import { createSignal } from "solid-js";

const [preserved, setPreserved] = createSignal<ReadonlySet<string>>(new Set());

export const preservedSessions = preserved;
export function preserveSession(id: string | undefined): void {
  setPreserved(new Set(id ? [id] : []));
}
