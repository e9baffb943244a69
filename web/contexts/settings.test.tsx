import { cleanup, render, screen } from "@solidjs/testing-library";
import { describe, expect, it, vi } from "vitest";
import { storageFor } from "../shell/persist/lifecycle";
import { DEFAULT_STORE } from "../shell/persist/names";
import { settle, type FakeHost } from "../shell/testing/fake-host";
import { freshHostEachTest } from "../shell/testing/fresh-host";
import {
  DEFAULT_SIDEBAR_ACTIONS,
  migrateSettings,
  monoFontFamily,
  SettingsProvider,
  useSettings,
  type Settings,
} from "./settings";

const storage = { storage: storageFor };
const SYSTEM = 'ui-monospace, SFMono-Regular, Menlo, Monaco, Consolas, "Liberation Mono", "Courier New", monospace';
const TAIL = `"IBM Plex Mono", "IBM Plex Mono Fallback", ${SYSTEM}`;
let host: FakeHost;

freshHostEachTest((h) => (host = h), cleanup);

async function mount(stored?: unknown, key = "settings.v4"): Promise<Settings> {
  if (stored !== undefined) host.store.files.set(DEFAULT_STORE, { [key]: JSON.stringify(stored) });
  let settings!: Settings;
  function Probe() {
    settings = useSettings();
    return <p>ready</p>;
  }
  render(() => (
    <SettingsProvider storage={storage}>
      <Probe />
    </SettingsProvider>
  ));
  expect(screen.queryByRole("paragraph")).toBeNull();
  await settle(50);
  expect(screen.getByRole("paragraph")).toBeTruthy();
  return settings;
}

/** The record as "default.dat" holds it after the write-behind save. */
async function saved(): Promise<any> {
  await vi.advanceTimersByTimeAsync(300);
  const text = host.store.files.get(DEFAULT_STORE)?.["settings.v4"];
  return text === undefined ? undefined : JSON.parse(String(text));
}

describe("migrateSettings", () => {
  const run = DEFAULT_SIDEBAR_ACTIONS.run.label;
  const archiveText = DEFAULT_SIDEBAR_ACTIONS.archive.description;
  it.each([
    [
      "absent general gains the three flags",
      {},
      {
        general: {
          showReasoningSummaries: true,
          shellToolPartsExpanded: true,
          editToolPartsExpanded: true,
        },
      },
    ],
    [
      "a stored false flag is kept",
      { general: { shellToolPartsExpanded: false } },
      {
        general: {
          showReasoningSummaries: true,
          shellToolPartsExpanded: false,
          editToolPartsExpanded: true,
        },
      },
    ],
    [
      "run label 运行 upgraded",
      { sidebarActions: { run: { label: "运行" } } },
      { sidebarActions: { run: { label: run } } },
    ],
    [
      "an edited run label kept",
      { sidebarActions: { run: { label: "运行吧" } } },
      { sidebarActions: { run: { label: "运行吧" } } },
    ],
    [
      "archive label 提交",
      { sidebarActions: { archive: { label: "提交" } } },
      { sidebarActions: { archive: { label: "存档" } } },
    ],
    [
      "archive label with the old hint",
      { sidebarActions: { archive: { label: "存档 (阶段性进展记得存档哦)" } } },
      { sidebarActions: { archive: { label: "存档" } } },
    ],
    [
      "archive description 提交",
      { sidebarActions: { archive: { description: "阶段性成果，及时提交" } } },
      { sidebarActions: { archive: { description: archiveText } } },
    ],
    [
      "archive description 存档",
      { sidebarActions: { archive: { description: "阶段性成果，及时存档" } } },
      { sidebarActions: { archive: { description: archiveText } } },
    ],
  ])("%s", (_, stored, expected) => {
    const input = structuredClone(stored);
    expect(migrateSettings(input)).toMatchObject(expected);
    expect(input).toEqual(stored); // the stored value itself is not touched
  });
});

describe("monoFontFamily", () => {
  it.each([
    ["ibm-plex-mono", TAIL],
    ["cascadia-code", `"Cascadia Code Nerd Font", "Cascadia Code NF", "Cascadia Mono NF", ${TAIL}`],
    ["fira-code", `"Fira Code Nerd Font", "FiraMono Nerd Font", "FiraMono Nerd Font Mono", ${TAIL}`],
    ["hack", `"Hack Nerd Font", "Hack Nerd Font Mono", ${TAIL}`],
    ["inconsolata", `"Inconsolata Nerd Font", "Inconsolata Nerd Font Mono", ${TAIL}`],
    ["intel-one-mono", `"Intel One Mono Nerd Font", "IntoneMono Nerd Font", "IntoneMono Nerd Font Mono", ${TAIL}`],
    ["iosevka", `"Iosevka Nerd Font", "Iosevka Nerd Font Mono", ${TAIL}`],
    [
      "jetbrains-mono",
      `"JetBrains Mono Nerd Font", "JetBrainsMono Nerd Font Mono", "JetBrainsMonoNL Nerd Font", "JetBrainsMonoNL Nerd Font Mono", ${TAIL}`,
    ],
    ["meslo-lgs", `"Meslo LGS Nerd Font", "MesloLGS Nerd Font", "MesloLGM Nerd Font", ${TAIL}`],
    ["roboto-mono", `"Roboto Mono Nerd Font", "RobotoMono Nerd Font", "RobotoMono Nerd Font Mono", ${TAIL}`],
    [
      "source-code-pro",
      `"Source Code Pro Nerd Font", "SauceCodePro Nerd Font", "SauceCodePro Nerd Font Mono", ${TAIL}`,
    ],
    ["ubuntu-mono", `"Ubuntu Mono Nerd Font", "UbuntuMono Nerd Font", "UbuntuMono Nerd Font Mono", ${TAIL}`],
    ["geist-mono", `"GeistMono Nerd Font", "GeistMono Nerd Font Mono", ${TAIL}`],
  ])("%s", (font, stack) => {
    expect(monoFontFamily(font)).toBe(stack);
  });

  it.each([undefined, "", "comic-mono", "toString", "__proto__"])("%j falls back to jetbrains-mono", (font) => {
    expect(monoFontFamily(font)).toBe(monoFontFamily("jetbrains-mono"));
  });
});

describe("Settings", () => {
  it("reads a record without general with its defaults and migrates the legacy key", async () => {
    const settings = await mount(
      {
        appearance: { fontSize: 16 },
        sidebarActions: { run: { label: "运行" } },
      },
      "settings.v3",
    );
    expect([settings.general.autoSave(), settings.general.releaseNotes(), settings.general.followup()]).toEqual([
      true,
      true,
      "steer",
    ]);
    expect(settings.general.showReasoningSummaries()).toBe(true);
    expect(settings.appearance.fontSize()).toBe(16);
    expect(settings.appearance.font()).toBe("jetbrains-mono");
    expect(settings.sidebarActions.run.label()).toBe(DEFAULT_SIDEBAR_ACTIONS.run.label);
    expect(settings.sidebarActions.run.prompt().split("\n")).toHaveLength(11);
    expect((await saved()).appearance.fontSize).toBe(16);
    expect(host.store.files.get(DEFAULT_STORE)?.["settings.v3"]).toBeUndefined();
  });

  it("saves the whole record once after the debounce", async () => {
    const settings = await mount({ general: { autoSave: false } });
    host.calls = [];
    settings.general.setFollowup("queue");
    settings.notifications.setErrors(true);
    await vi.advanceTimersByTimeAsync(200);
    expect(host.names((c) => c === "plugin:store|save")).toEqual([]);
    const record = await saved();
    expect(host.names((c) => c === "plugin:store|save")).toHaveLength(1);
    expect(record.general).toMatchObject({
      autoSave: false,
      followup: "queue",
    });
    expect(record.notifications).toEqual({
      agent: true,
      permissions: true,
      errors: true,
    });
    expect(record.sidebarActions.archive).toEqual(DEFAULT_SIDEBAR_ACTIONS.archive);
  });

  it("repairs stored values and a later pick of a retired sound", async () => {
    const settings = await mount({
      sounds: { agent: "staplebops-01", permissions: "staplebops-02" },
      sidebarActions: {
        database: { label: "数据库", description: "万能数据库，一键操作" },
      },
    });
    // A repair that only reached the context but not the file would come back after a restart.
    const first = await saved();
    expect([first.sounds.agent, first.sounds.permissions]).toEqual(["bip-bop-01", "bip-bop-04"]);
    expect(first.sidebarActions.database).toMatchObject({
      label: "数据库（暂未开放）",
      description: "数据库能力暂未开放",
    });

    settings.sounds.setAgent("staplebops-01");
    expect(settings.sounds.agent()).toBe("bip-bop-01");
    expect((await saved()).sounds.agent).toBe("bip-bop-01");
    settings.sidebarActions.archive.setDescription("阶段性成果，及时存档");
    expect(settings.sidebarActions.archive.description()).toBe(DEFAULT_SIDEBAR_ACTIONS.archive.description);
  });

  // The group stored as null, a setter of it, a getter of the group before and
  // after the write, and the group as saved.
  it.each<
    [string, object, (s: Settings) => void, (s: Settings) => unknown, [unknown, unknown], (r: any) => unknown, unknown]
  >([
    [
      "general",
      { general: null },
      (s) => s.general.setFollowup("queue"),
      (s) => [s.general.followup(), s.general.autoSave()],
      [
        ["steer", true],
        ["queue", true],
      ],
      (r) => r.general.followup,
      "queue",
    ],
    [
      "updates",
      { updates: null },
      (s) => s.updates.setStartup(false),
      (s) => s.updates.startup(),
      [true, false],
      (r) => r.updates,
      { startup: false },
    ],
    [
      "appearance",
      { appearance: null },
      (s) => s.appearance.setFontSize(18),
      (s) => [s.appearance.fontSize(), s.appearance.font()],
      [
        [14, "jetbrains-mono"],
        [18, "jetbrains-mono"],
      ],
      (r) => r.appearance,
      { fontSize: 18, font: "jetbrains-mono" },
    ],
    [
      "keybinds",
      { keybinds: null },
      (s) => s.keybinds.set("file.open", "mod+o"),
      (s) => s.keybinds.get("file.open"),
      [undefined, "mod+o"],
      (r) => r.keybinds,
      { "file.open": "mod+o" },
    ],
    [
      "permissions",
      { permissions: null },
      (s) => s.permissions.setAutoApprove(true),
      (s) => s.permissions.autoApprove(),
      [false, true],
      (r) => r.permissions,
      { autoApprove: true },
    ],
    [
      "notifications",
      { notifications: null },
      (s) => s.notifications.setErrors(true),
      (s) => [s.notifications.errors(), s.notifications.agent()],
      [
        [false, true],
        [true, true],
      ],
      (r) => r.notifications,
      { agent: true, permissions: true, errors: true },
    ],
    [
      "sounds",
      { sounds: null },
      (s) => s.sounds.setErrors("nope-01"),
      (s) => [s.sounds.errors(), s.sounds.agent()],
      [
        ["nope-03", "bip-bop-01"],
        ["nope-01", "bip-bop-01"],
      ],
      (r) => [r.sounds.errors, r.sounds.agentEnabled],
      ["nope-01", true],
    ],
    [
      "sidebarActions",
      { sidebarActions: null },
      (s) => s.sidebarActions.debug.setLabel("Debug"),
      (s) => [s.sidebarActions.debug.label(), s.sidebarActions.run.label()],
      [
        ["调试", DEFAULT_SIDEBAR_ACTIONS.run.label],
        ["Debug", DEFAULT_SIDEBAR_ACTIONS.run.label],
      ],
      (r) => [r.sidebarActions.debug.prompt, r.sidebarActions.archive],
      [DEFAULT_SIDEBAR_ACTIONS.debug.prompt, DEFAULT_SIDEBAR_ACTIONS.archive],
    ],
    [
      "sidebarActions.run",
      { sidebarActions: { run: null } },
      (s) => s.sidebarActions.run.setPrompt("go"),
      (s) => [s.sidebarActions.run.prompt(), s.sidebarActions.run.label()],
      [
        [DEFAULT_SIDEBAR_ACTIONS.run.prompt, DEFAULT_SIDEBAR_ACTIONS.run.label],
        ["go", DEFAULT_SIDEBAR_ACTIONS.run.label],
      ],
      (r) => r.sidebarActions.run,
      { ...DEFAULT_SIDEBAR_ACTIONS.run, prompt: "go" },
    ],
  ])(
    "a %s group stored as null reads and writes as its defaults",
    async (_, stored, change, read, [before, after], pick, group) => {
      const settings = await mount(stored);
      expect(read(settings)).toEqual(before);
      change(settings);
      expect(read(settings)).toEqual(after);
      expect(pick(await saved())).toEqual(group);
    },
  );

  it("keeps, resets and empties keybinds; resetting an unknown one writes nothing", async () => {
    const settings = await mount({ keybinds: { "file.open": "mod+o" } });
    await saved(); // the read writes the record merged with the defaults back
    host.calls = [];
    settings.keybinds.reset("never.set");
    await vi.advanceTimersByTimeAsync(300);
    expect(host.names((c) => c.startsWith("plugin:store|s"))).toEqual([]);

    settings.keybinds.set("terminal.toggle", "none");
    expect(settings.keybinds.get("terminal.toggle")).toBe("none");
    settings.keybinds.reset("file.open");
    expect(settings.keybinds.get("file.open")).toBeUndefined();
    expect((await saved()).keybinds).toEqual({ "terminal.toggle": "none" });
    settings.keybinds.resetAll();
    expect((await saved()).keybinds).toEqual({});
  });

  it.each([
    [{}, "14px", 18, "18px"],
    [{ appearance: { fontSize: 11 } }, "11px", 16, "16px"],
    [{ appearance: { fontSize: "big" } }, "14px", 12, "12px"],
  ])("stored %j sets --font-size-mono to %s, and the size row moves it", async (stored, first, typed, then) => {
    const settings = await mount(stored);
    const size = () => document.documentElement.style.getPropertyValue("--font-size-mono");
    expect(size()).toBe(first);
    settings.appearance.setFontSize(typed);
    expect(size()).toBe(then);
  });

  it("sets --font-family-mono on every font change", async () => {
    const settings = await mount({ appearance: { font: "ubuntu-mono" } });
    const mono = () => document.documentElement.style.getPropertyValue("--font-family-mono");
    expect(mono()).toBe(monoFontFamily("ubuntu-mono"));
    settings.appearance.setFont("no-such-font");
    expect(mono()).toBe(monoFontFamily("jetbrains-mono"));
    settings.appearance.setFont("hack");
    expect(mono()).toBe(monoFontFamily("hack"));
  });
});
