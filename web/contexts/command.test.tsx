import { cleanup, render } from "@solidjs/testing-library";
import { createSignal, Show } from "solid-js";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { resetStorages, storageFor } from "../shell/persist/lifecycle";
import { DEFAULT_STORE, GLOBAL_STORE } from "../shell/persist/names";
import { resetStores } from "../shell/persist/store";
import { installFakeHost, settle, type FakeHost } from "../shell/testing/fake-host";
import { CommandProvider, useCommand, type Command, type CommandOption } from "./command";
import { SettingsProvider, useSettings, type Settings } from "./settings";

const storage = { storage: storageFor };
let host: FakeHost;
let ran: string[];
let command: Command;
let settings: Settings;
const [dialogOpen, setDialogOpen] = createSignal(false);

const option = (id: string, keybind?: string, extra: Partial<CommandOption> = {}): CommandOption => ({
  id,
  title: id,
  keybind,
  onSelect: (source) => void ran.push(`${id}@${source}`),
  ...extra,
});

const OPTIONS = [
  option("file.open"),
  option("plain.p", "p"),
  option("ctrl.k", "mod+k"),
  option("terminal.toggle", "t"),
  option("file.attach", "a"),
  option("focus.next", "tab"),
  option("plain.q", "q"),
  option("digit.2", "2"),
];

beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(navigator, "platform", "get").mockReturnValue("Linux x86_64");
  host = installFakeHost();
  resetStores();
  resetStorages();
  ran = [];
  setDialogOpen(false);
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  vi.useRealTimers();
});

/** Mounts both contexts with `children` inside, after seeding the stores. */
async function mount(children?: () => any, stored: { keybinds?: Record<string, string>; catalog?: object } = {}) {
  if (stored.keybinds)
    host.store.files.set(DEFAULT_STORE, { "settings.v4": JSON.stringify({ keybinds: stored.keybinds }) });
  if (stored.catalog) host.store.files.set(GLOBAL_STORE, { "command.catalog.v1": JSON.stringify(stored.catalog) });
  function Probe() {
    command = useCommand();
    settings = useSettings();
    return null;
  }
  render(() => (
    <SettingsProvider storage={storage}>
      <CommandProvider storage={storage} dialogOpen={dialogOpen}>
        <Probe />
        <input aria-label="prompt" />
        <div contenteditable="true">
          <span>inside</span>
        </div>
        {children?.()}
      </CommandProvider>
    </SettingsProvider>
  ));
  await settle(50);
}

function Registrar(props: { key?: string; options: CommandOption[] }) {
  useCommand().register(props.key, () => props.options);
  return null;
}

type Mods = KeyboardEventInit & { altGraph?: boolean };

function press(target: Element | Document, key: string, code: string, { altGraph, ...mods }: Mods = {}): boolean {
  const event = new KeyboardEvent("keydown", { key, code, bubbles: true, cancelable: true, ...mods });
  if (altGraph) Object.defineProperty(event, "getModifierState", { value: (name: string) => name === "AltGraph" });
  target.dispatchEvent(event);
  return event.defaultPrevented;
}

describe("keyboard dispatch", () => {
  const input = () => document.querySelector("input")!;
  const editable = () => document.querySelector("span")!;
  it.each([
    ["plain key outside a field", () => document.body, "p", "KeyP", {}, ["plain.p@keybind"]],
    ["plain key in an input", input, "p", "KeyP", {}, []],
    ["plain key inside contenteditable", editable, "p", "KeyP", {}, []],
    ["Ctrl in an input", input, "k", "KeyK", { ctrlKey: true }, ["ctrl.k@keybind"]],
    ["terminal.toggle in an input", input, "t", "KeyT", {}, ["terminal.toggle@keybind"]],
    ["file.attach inside contenteditable", editable, "a", "KeyA", {}, ["file.attach@keybind"]],
    ["Tab in an input", input, "Tab", "Tab", {}, ["focus.next@keybind"]],
    ["the palette in an input", input, "P", "KeyP", { ctrlKey: true, shiftKey: true }, ["file.open@palette"]],
    ["an unbound key", () => document.body, "x", "KeyX", {}, []],
    ["extra modifier", () => document.body, "k", "KeyK", { ctrlKey: true, altKey: true }, []],
    ["q on its key", () => document.body, "q", "KeyQ", {}, ["plain.q@keybind"]],
    ["@ typed with AltGr+Q (German)", () => document.body, "@", "KeyQ", { altGraph: true }, []],
    ["q reported with AltGr held", () => document.body, "q", "KeyQ", { altGraph: true }, []],
    ["2 on its key", () => document.body, "2", "Digit2", {}, ["digit.2@keybind"]],
    ["ě on the 2 key (Czech)", () => document.body, "ě", "Digit2", {}, []],
    [
      "Ctrl with the K key of a Russian layout",
      () => document.body,
      "л",
      "KeyK",
      { ctrlKey: true },
      ["ctrl.k@keybind"],
    ],
  ])("%s", async (_, target, key, code, mods: Mods, expected) => {
    await mount(() => <Registrar options={OPTIONS} />);
    const prevented = press(target(), key, code, mods);
    expect(ran).toEqual(expected);
    expect(prevented).toBe(expected.length > 0);
  });

  it("runs nothing, not even the palette, while a dialog is open or dispatch is suspended", async () => {
    await mount(() => <Registrar options={OPTIONS} />);
    setDialogOpen(true);
    press(document.body, "P", "KeyP", { ctrlKey: true, shiftKey: true });
    press(document.body, "p", "KeyP");
    setDialogOpen(false);
    command.keybinds(false);
    command.keybinds(false);
    command.keybinds(true);
    expect(command.suspended()).toBe(true);
    press(document.body, "p", "KeyP");
    expect(ran).toEqual([]);
    command.keybinds(true);
    command.keybinds(true); // never below zero: one suspension still needs one lift
    command.keybinds(false);
    expect(command.suspended()).toBe(true);
    command.keybinds(true);
    press(document.body, "p", "KeyP");
    expect(ran).toEqual(["plain.p@keybind"]);
  });

  it("follows the user's keybinds, 'none' included, and the user's palette keybind", async () => {
    await mount(() => <Registrar options={OPTIONS} />, {
      keybinds: { "plain.p": "none", "ctrl.k": "alt+j", "command.palette": "f1" },
    });
    press(document.body, "p", "KeyP");
    press(document.body, "k", "KeyK", { ctrlKey: true });
    press(document.body, "j", "KeyJ", { altKey: true });
    press(document.body, "P", "KeyP", { ctrlKey: true, shiftKey: true });
    press(document.body, "F1", "F1");
    expect(ran).toEqual(["ctrl.k@keybind", "file.open@palette"]);
    expect(command.options().map((o) => o.id)).toContain("plain.p");
    expect(command.keybind("plain.p")).toBe("");
    expect(command.keybind("ctrl.k")).toBe("Alt+J");
    expect(command.keybind("command.palette")).toBe("F1");
  });

  it("removes its listener with the context", async () => {
    await mount(() => <Registrar options={OPTIONS} />);
    cleanup();
    press(document.body, "p", "KeyP");
    expect(ran).toEqual([]);
  });
});

describe("registrations", () => {
  it("newest first, keyed replace, removed with the owner", async () => {
    const [older, setOlder] = createSignal(true);
    const [newer, setNewer] = createSignal(false);
    await mount(() => (
      <>
        <Show when={older()}>
          <Registrar key="k" options={[option("a", "x", { title: "old a" })]} />
        </Show>
        <Registrar options={[option("b", "y")]} />
        <Show when={newer()}>
          <Registrar key="k" options={[option("a", "x", { title: "new a" }), option("b", "z")]} />
        </Show>
      </>
    ));
    expect(command.options().map((o) => [o.id, o.title])).toEqual([
      ["b", "b"],
      ["a", "old a"],
    ]);
    setNewer(true);
    // The keyed one replaced the older keyed registration and, being newest, wins "b" as well.
    expect(command.options().map((o) => [o.id, o.title, o.keybind])).toEqual([
      ["a", "new a", "x"],
      ["b", "b", "z"],
    ]);
    setOlder(false); // disposing the replaced owner leaves the newer registration alone
    expect(command.options().map((o) => o.id)).toEqual(["a", "b"]);
    setNewer(false);
    expect(command.options().map((o) => o.id)).toEqual(["b"]);
  });

  it("offers suggested copies first and triggers them by the plain id", async () => {
    await mount(() => (
      <Registrar
        options={[
          option("s", "mod+s", { suggested: true }),
          option("d", undefined, { suggested: true, disabled: true }),
        ]}
      />
    ));
    expect(command.options().map((o) => [o.id, o.category])).toEqual([
      ["suggested.s", "Suggested"],
      ["s", undefined],
      ["d", undefined],
    ]);
    command.trigger("suggested.s", "palette");
    command.trigger("nope", "palette");
    command.trigger("d", "palette");
    expect(ran).toEqual(["s@palette"]);
    expect(command.keybind("suggested.s")).toBe("Ctrl+S");
  });

  it("keeps the command's own keybind in the catalog, so a reset while it is unregistered shows that", async () => {
    const [shown, setShown] = createSignal(true);
    await mount(() => (
      <Show when={shown()}>
        <Registrar options={[option("x.cmd", "mod+x")]} />
      </Show>
    ));
    const catalogKeybind = async () => {
      await vi.advanceTimersByTimeAsync(300);
      return JSON.parse(String(host.store.files.get(GLOBAL_STORE)?.["command.catalog.v1"]))["x.cmd"].keybind;
    };
    // user keybind, then: unregistered, shown, after the reset
    for (const [user, unregistered] of [
      ["mod+y", "Ctrl+Y"],
      ["none", ""],
    ] as const) {
      setShown(true);
      await settle(5);
      settings.keybinds.set("x.cmd", user);
      expect(command.keybind("x.cmd")).toBe(unregistered);
      expect(await catalogKeybind()).toBe("mod+x");
      setShown(false);
      await settle(5);
      expect(command.keybind("x.cmd")).toBe(unregistered);
      settings.keybinds.reset("x.cmd");
      expect(command.keybind("x.cmd")).toBe("Ctrl+X");
    }
  });

  it("writes the catalog after the read, keeps stale entries and answers their keybinds", async () => {
    const stale = { title: "Old", keybind: "mod+o" };
    await mount(
      () => <Registrar options={[option("s", "mod+s", { suggested: true, slash: "save", category: "File" })]} />,
      {
        catalog: { "gone.cmd": stale },
      },
    );
    await vi.advanceTimersByTimeAsync(300);
    const stored = JSON.parse(String(host.store.files.get(GLOBAL_STORE)?.["command.catalog.v1"]));
    expect(stored).toEqual({ "gone.cmd": stale, s: { title: "s", category: "File", keybind: "mod+s", slash: "save" } });
    expect(command.catalog().map((e) => e.id)).toEqual(["gone.cmd", "s"]);
    expect(command.keybind("gone.cmd")).toBe("Ctrl+O");
    settings.keybinds.set("gone.cmd", "none");
    expect(command.keybind("gone.cmd")).toBe("");
    expect(command.keybind("never.seen")).toBe("");
  });
});
