// Keybind texts: parsing, matching against key events, signatures and the
// display form. Shared by the command dispatcher, the terminal and the
// shortcut settings.
//
// How a key name is taken from an event (`eventKeyName`): the character the
// user's layout gives the key (`key`), lower-cased, with ",", "+" and " "
// named "comma", "plus" and "space"; so "@" typed with AltGr+Q is "@", and a
// Czech "ě" on the 2 key is "ě", never "q" or "2". Only a letter or digit key
// without a character of its own (a dead key, an input method's) is named by
// its place (`code`), and so is one held with Control or Meta whose character
// is no ASCII one: Ctrl+P on a Russian layout still binds "p". Every other key
// keeps its `key` name ("escape", "arrowup", "f5"). A character typed with
// AltGr matches no binding at all (`eventSignature`).

import { withEnglish } from "./english";

export interface ParsedKeybind {
  key: string;
  ctrl: boolean;
  meta: boolean;
  shift: boolean;
  alt: boolean;
}

export type KeyTranslator = (key: string) => string | undefined;

type KeyEventLike = Pick<KeyboardEvent, "key" | "code" | "ctrlKey" | "metaKey" | "shiftKey" | "altKey"> &
  Partial<Pick<KeyboardEvent, "getModifierState">>;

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

// Names that stand for no character: the key is known by its place alone.
const NO_CHARACTER = new Set(["Dead", "Unidentified", "Process", "Compose"]);

function placeOf(code: string): string | undefined {
  if (/^Digit\d$/.test(code)) return code.slice(5);
  if (/^Key[A-Z]$/.test(code)) return code.slice(3).toLowerCase();
  return undefined;
}

export function eventKeyName(event: Pick<KeyboardEvent, "key" | "code"> & Partial<KeyEventLike>): string {
  const key = event.key ?? "";
  const place = placeOf(event.code ?? "");
  if (place && (key === "" || NO_CHARACTER.has(key))) return place;
  const chord = event.ctrlKey || event.metaKey;
  if (place && chord && [...key].length === 1 && !/^[\x20-\x7e]$/.test(key)) return place;
  return keyNameOf(key);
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

/** The event's signature; "" (matching no binding) for a character typed with AltGr. */
export function eventSignature(event: KeyEventLike): string {
  // Held with Alt, AltGraph is Alt itself on some systems, and the Alt bit already keeps plain bindings off.
  if (event.getModifierState?.("AltGraph") && !event.altKey) return "";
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
  else parts.push(key.charAt(0).toUpperCase() + key.slice(1));
  return parts.join(apple ? "" : "+");
}
