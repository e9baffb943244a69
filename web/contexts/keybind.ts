// Keybind texts: parsing, matching against key events, signatures and the
// display form. Shared by the command dispatcher, the terminal and the
// shortcut settings.
//
// How a key name is taken from an event (`eventKeyName`): the event's `key`,
// lower-cased, with ",", "+" and " " named "comma", "plus" and "space". Where
// the character depends on held modifiers or the layout rather than on the
// key, the physical key names it instead: a digit key is always its digit
// (Shift+1 is "1", not "!"), and a letter key whose character is no ASCII
// letter (Option on Apple keyboards, dead keys, non-Latin layouts) is its
// letter. Every other key keeps its `key` name ("escape", "arrowup", "f5").

import { withEnglish } from "./english";

export interface ParsedKeybind {
  key: string;
  ctrl: boolean;
  meta: boolean;
  shift: boolean;
  alt: boolean;
}

export type KeyTranslator = (key: string) => string | undefined;

type KeyEventLike = Pick<KeyboardEvent, "key" | "code" | "ctrlKey" | "metaKey" | "shiftKey" | "altKey">;

export const NO_KEYBIND = "none";

export function isApplePlatform(
  platform: string = typeof navigator === "undefined" ? "" : navigator.platform,
): boolean {
  return /Mac|iPod|iPhone|iPad/.test(platform);
}

const SPECIAL_NAMES: Record<string, string> = { ",": "comma", "+": "plus", " ": "space" };
// Names a keybind text may use for the name an event carries.
const ALIASES: Record<string, string> = {
  esc: "escape",
  up: "arrowup",
  down: "arrowdown",
  left: "arrowleft",
  right: "arrowright",
};

function keyNameOf(text: string): string {
  const lower = text.toLowerCase();
  return SPECIAL_NAMES[lower] ?? ALIASES[lower] ?? lower;
}

export function eventKeyName(event: Pick<KeyboardEvent, "key" | "code">): string {
  const code = event.code ?? "";
  if (/^Digit\d$/.test(code)) return code.slice(5);
  if (/^Key[A-Z]$/.test(code) && !/^[a-zA-Z]$/.test(event.key)) return code.slice(3).toLowerCase();
  return keyNameOf(event.key ?? "");
}

/** Every alternative of a keybind text; none for "none" or an empty text. */
export function parseKeybind(text: string | undefined, apple: boolean = isApplePlatform()): ParsedKeybind[] {
  const trimmed = (text ?? "").trim();
  if (!trimmed || trimmed.toLowerCase() === NO_KEYBIND) return [];
  const out: ParsedKeybind[] = [];
  for (const alternative of trimmed.split(",")) {
    const parsed: ParsedKeybind = { key: "", ctrl: false, meta: false, shift: false, alt: false };
    for (const raw of alternative.split("+")) {
      const part = raw.trim().toLowerCase();
      if (!part) continue;
      if (part === "ctrl" || part === "control") parsed.ctrl = true;
      else if (part === "meta" || part === "cmd" || part === "command") parsed.meta = true;
      else if (part === "alt" || part === "option") parsed.alt = true;
      else if (part === "shift") parsed.shift = true;
      else if (part === "mod") parsed[apple ? "meta" : "ctrl"] = true;
      else parsed.key = keyNameOf(part);
    }
    if (parsed.key) out.push(parsed);
  }
  return out;
}

function bits(k: { ctrl: boolean; meta: boolean; shift: boolean; alt: boolean }): number {
  return (k.ctrl ? 1 : 0) | (k.meta ? 2 : 0) | (k.shift ? 4 : 0) | (k.alt ? 8 : 0);
}

export function keybindSignature(keybind: ParsedKeybind): string {
  return `${keybind.key}:${bits(keybind)}`;
}

export function eventSignature(event: KeyEventLike): string {
  const modifiers = { ctrl: event.ctrlKey, meta: event.metaKey, shift: event.shiftKey, alt: event.altKey };
  return `${eventKeyName(event)}:${bits(modifiers)}`;
}

/** Whether one of the keybinds matches the event exactly: key and all four modifiers. */
export function matchKeybind(keybinds: readonly ParsedKeybind[], event: KeyEventLike): boolean {
  const signature = eventSignature(event);
  return keybinds.some((k) => keybindSignature(k) === signature);
}

const NAMED_KEYS: Record<string, string> = {
  backspace: "common.key.backspace",
  delete: "common.key.delete",
  end: "common.key.end",
  enter: "common.key.enter",
  escape: "common.key.esc",
  home: "common.key.home",
  insert: "common.key.insert",
  pagedown: "common.key.pageDown",
  pageup: "common.key.pageUp",
  space: "common.key.space",
  tab: "common.key.tab",
};

const SYMBOLS: Record<string, string> = {
  arrowup: "↑",
  arrowdown: "↓",
  arrowleft: "←",
  arrowright: "→",
  comma: ",",
  plus: "+",
};

/** The display form of a keybind text's first alternative; "" when it has none. */
export function formatKeybind(text: string | undefined, t?: KeyTranslator, apple: boolean = isApplePlatform()): string {
  const keybind = parseKeybind(text, apple)[0];
  if (!keybind) return "";
  const say = withEnglish(t ?? (() => undefined));
  const parts: string[] = [];
  if (keybind.ctrl) parts.push(apple ? "⌃" : say("common.key.ctrl"));
  if (keybind.alt) parts.push(apple ? "⌥" : say("common.key.alt"));
  if (keybind.shift) parts.push(apple ? "⇧" : say("common.key.shift"));
  if (keybind.meta) parts.push(apple ? "⌘" : say("common.key.meta"));
  const { key } = keybind;
  const named = NAMED_KEYS[key];
  if (SYMBOLS[key]) parts.push(SYMBOLS[key]);
  else if (named) parts.push(say(named));
  else if ([...key].length === 1) parts.push(key.toUpperCase());
  else parts.push(key[0]!.toUpperCase() + key.slice(1));
  return parts.join(apple ? "" : "+");
}
