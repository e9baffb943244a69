// The shortcut settings' capture: a key press as a keybind text, and which
// other commands of the catalog already answer to it.
import { eventKeyName, keybindSignature, NO_KEYBIND, parseKeybind } from "../contexts/keybind";

type KeyEventLike = Pick<KeyboardEvent, "key" | "code" | "ctrlKey" | "metaKey" | "shiftKey" | "altKey">;

const MODIFIER_KEYS = new Set(["Control", "Shift", "Alt", "Meta", "AltGraph", "OS", "Super", "Hyper", "CapsLock"]);

/** The keybind text of a key press, or nothing while only modifiers are down. */
export function keybindFromEvent(event: KeyEventLike): string | undefined {
  if (MODIFIER_KEYS.has(event.key) || event.key === "Dead" || event.key === "Unidentified") return undefined;
  const parts: string[] = [];
  if (event.ctrlKey) parts.push("ctrl");
  if (event.altKey) parts.push("alt");
  if (event.shiftKey) parts.push("shift");
  if (event.metaKey) parts.push("meta");
  parts.push(eventKeyName(event));
  return parts.join("+");
}

export interface ShortcutEntry {
  id: string;
  title: string;
  keybind?: string;
}

/**
 * The commands other than `id` whose effective keybind (the user's, else
 * their own; "none" meaning none) shares an alternative with `text`.
 */
export function shortcutConflicts(
  id: string,
  text: string,
  entries: readonly ShortcutEntry[],
  userKeybind: (id: string) => string | undefined,
  apple?: boolean,
): ShortcutEntry[] {
  const wanted = new Set(parseKeybind(text, apple).map(keybindSignature));
  if (wanted.size === 0) return [];
  return entries.filter((entry) => {
    if (entry.id === id) return false;
    const effective = userKeybind(entry.id) ?? entry.keybind;
    if (!effective || effective === NO_KEYBIND) return false;
    return parseKeybind(effective, apple).some((k) => wanted.has(keybindSignature(k)));
  });
}
