import { describe, expect, it } from "vitest";
import { keybindFromEvent, shortcutConflicts } from "./shortcut-capture";

const key = (
  key: string,
  mods: Partial<Record<"ctrlKey" | "shiftKey" | "altKey" | "metaKey", boolean>> = {},
  code = "",
) => ({ key, code, ctrlKey: false, shiftKey: false, altKey: false, metaKey: false, ...mods }) as KeyboardEvent;

describe("the shortcut capture", () => {
  it.each([
    [key("Control", { ctrlKey: true }), undefined],
    [key("Shift", { shiftKey: true }), undefined],
    [key("P", { ctrlKey: true, shiftKey: true }, "KeyP"), "ctrl+shift+p"],
    [key(",", { ctrlKey: true }, "Comma"), "ctrl+comma"],
    [key("k", { altKey: true, metaKey: true }, "KeyK"), "alt+meta+k"],
    [key("F5"), "f5"],
  ])("reads %j as %s", (event, text) => {
    expect(keybindFromEvent(event)).toBe(text);
  });

  const catalog = [
    { id: "sidebar.toggle", title: "Toggle sidebar", keybind: "mod+b" },
    { id: "session.new", title: "New session", keybind: "mod+shift+s" },
    { id: "file.open", title: "Open file", keybind: "mod+p,ctrl+o" },
    { id: "terminal.toggle", title: "Toggle terminal", keybind: "ctrl+`" },
    { id: "model.cycle", title: "Cycle model" },
  ];

  it.each<[string, string, string, Record<string, string>, string[]]>([
    ["a command's own default is no conflict", "sidebar.toggle", "ctrl+b", {}, []],
    ["another command's default conflicts, mod read as ctrl", "session.new", "ctrl+b", {}, ["sidebar.toggle"]],
    ["any alternative of another command counts", "model.cycle", "ctrl+o", {}, ["file.open"]],
    ["a user keybind replaces the default it hides", "model.cycle", "ctrl+b", { "sidebar.toggle": "ctrl+j" }, []],
    [
      "a user keybind conflicts in its own right",
      "model.cycle",
      "ctrl+b",
      { "terminal.toggle": "ctrl+b" },
      ["sidebar.toggle", "terminal.toggle"],
    ],
    ["a command the user unbound never conflicts", "model.cycle", "ctrl+b", { "sidebar.toggle": "none" }, []],
  ])("%s", (_, id, text, user, expected) => {
    const found = shortcutConflicts(id, text, catalog, (cid) => user[cid], false);
    expect(found.map((e) => e.id)).toEqual(expected);
  });

  it("modifiers must all match: Ctrl+Shift+B is not Ctrl+B", () => {
    expect(shortcutConflicts("x", "ctrl+shift+b", catalog, () => undefined, false)).toEqual([]);
    expect(shortcutConflicts("x", "none", catalog, () => undefined, false)).toEqual([]);
  });
});
