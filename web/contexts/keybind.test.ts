import { describe, expect, it } from "vitest";
import { eventKeyName, formatKeybind, keybindSignature, matchKeybind, parseKeybind } from "./keybind";

const key = (
  key: string,
  code: string,
  mods: Partial<Record<"ctrlKey" | "metaKey" | "shiftKey" | "altKey", boolean>> = {},
) => ({ key, code, ctrlKey: false, metaKey: false, shiftKey: false, altKey: false, ...mods }) as KeyboardEvent;

describe("keybind texts", () => {
  // text, signatures on Linux, display on Linux, signatures on Apple, display on Apple
  it.each([
    ["mod+shift+p", ["p:5"], "Ctrl+Shift+P", ["p:6"], "⇧⌘P"],
    ["Control+Alt+Delete", ["delete:9"], "Ctrl+Alt+Delete", ["delete:9"], "⌃⌥Delete"],
    ["cmd+option+k", ["k:10"], "Alt+Meta+K", ["k:10"], "⌥⌘K"],
    ["ctrl+comma", ["comma:1"], "Ctrl+,", ["comma:1"], "⌃,"],
    ["shift+plus", ["plus:4"], "Shift++", ["plus:4"], "⇧+"],
    ["mod+space", ["space:1"], "Ctrl+Space", ["space:2"], "⌘Space"],
    ["esc", ["escape:0"], "ESC", ["escape:0"], "ESC"],
    ["alt+up", ["arrowup:8"], "Alt+↑", ["arrowup:8"], "⌥↑"],
    ["pagedown", ["pagedown:0"], "Page Down", ["pagedown:0"], "Page Down"],
    ["f5", ["f5:0"], "F5", ["f5:0"], "F5"],
    // Only the first alternative is displayed.
    ["mod+t, ctrl+shift+t", ["t:1", "t:5"], "Ctrl+T", ["t:2", "t:5"], "⌘T"],
    ["none", [], "", [], ""],
    ["  ", [], "", [], ""],
    ["ctrl+shift", [], "", [], ""], // modifiers without a key bind nothing
  ])("%j", (text, linux, linuxShown, apple, appleShown) => {
    expect(parseKeybind(text, false).map(keybindSignature)).toEqual(linux);
    expect(formatKeybind(text, undefined, false)).toBe(linuxShown);
    expect(parseKeybind(text, true).map(keybindSignature)).toEqual(apple);
    expect(formatKeybind(text, undefined, true)).toBe(appleShown);
  });

  it("displays modifier and key names through the translator, English for what it lacks", () => {
    const german: Record<string, string> = { "common.key.ctrl": "Strg", "common.key.enter": "Eingabe" };
    const t = (k: string) => german[k] ?? k;
    expect(formatKeybind("ctrl+shift+enter", t, false)).toBe("Strg+Shift+Eingabe");
  });

  it.each<[string, string, Partial<KeyboardEvent>, string]>([
    ["p", "KeyP", {}, "p"],
    ["P", "KeyP", { shiftKey: true }, "p"],
    ["@", "KeyQ", {}, "@"], // AltGr+Q on a German layout
    ["ě", "Digit2", {}, "ě"], // the 2 key of a Czech layout
    ["!", "Digit1", { shiftKey: true }, "!"],
    ["з", "KeyP", {}, "з"], // a non-Latin layout
    ["з", "KeyP", { ctrlKey: true }, "p"], // ... held with Control
    ["π", "KeyP", { metaKey: true }, "p"],
    ["@", "KeyQ", { ctrlKey: true }, "@"], // an ASCII character stays itself
    ["Dead", "KeyN", {}, "n"],
    ["Unidentified", "Digit2", {}, "2"],
    ["Process", "KeyA", {}, "a"], // an input method's key
    [",", "Comma", {}, "comma"],
    ["+", "Equal", {}, "plus"],
    [" ", "Space", {}, "space"],
    ["Escape", "Escape", {}, "escape"],
    ["ArrowUp", "ArrowUp", {}, "arrowup"],
    ["Tab", "Tab", {}, "tab"],
  ])("key %j with code %s (%j) is named %s", (k, code, mods, name) => {
    expect(eventKeyName({ key: k, code, ...mods })).toBe(name);
  });

  it("matches the character the layout gives, and nothing typed with AltGr", () => {
    const altGr = (event: KeyboardEvent) =>
      Object.assign(event, { getModifierState: (name: string) => name === "AltGraph" });
    expect(matchKeybind(parseKeybind("q", false), altGr(key("@", "KeyQ")))).toBe(false);
    expect(matchKeybind(parseKeybind("@", false), altGr(key("@", "KeyQ")))).toBe(false);
    expect(matchKeybind(parseKeybind("@", false), key("@", "Digit2", { shiftKey: false }))).toBe(true);
    expect(matchKeybind(parseKeybind("2", false), key("ě", "Digit2"))).toBe(false);
    expect(matchKeybind(parseKeybind("ě", false), key("ě", "Digit2"))).toBe(true);
    // Alt reported with AltGraph is Alt: its bindings still work.
    const alt = Object.assign(key("j", "KeyJ", { altKey: true }), { getModifierState: () => true });
    expect(matchKeybind(parseKeybind("alt+j", false), alt)).toBe(true);
  });

  it("matches key and all four modifiers exactly", () => {
    const bound = parseKeybind("ctrl+shift+p", false);
    expect(matchKeybind(bound, key("P", "KeyP", { ctrlKey: true, shiftKey: true }))).toBe(true);
    expect(matchKeybind(bound, key("P", "KeyP", { ctrlKey: true, shiftKey: true, altKey: true }))).toBe(false);
    expect(matchKeybind(bound, key("p", "KeyP", { ctrlKey: true }))).toBe(false);
    expect(matchKeybind(parseKeybind("ctrl+comma", false), key(",", "Comma", { ctrlKey: true }))).toBe(true);
  });
});
