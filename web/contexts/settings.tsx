// The Settings context: the user's interface preferences as one persisted
// record, a getter and setter per field, the keybind map and the mono font.
import { batch, createEffect, type Accessor } from "solid-js";
import { createStore, reconcile } from "solid-js/store";
import { createSimpleContext } from "../kit/context";
import { persisted, soundGroups, type StorageSource } from "../shell/persist/persist";
import { DEFAULT_MONO_FONT, monoFontFamily } from "./mono-font";
import { isRecord } from "../shell/guards";

export { monoFontFamily } from "./mono-font";

export const SETTINGS_KEY = "settings.v4";
export const SETTINGS_LEGACY_KEY = "settings.v3";
export { NO_KEYBIND } from "./keybind";

export interface SidebarAction {
  label: string;
  description: string;
  prompt: string;
}

export type SidebarActionId = "run" | "debug" | "archive" | "database";

export interface SettingsRecord {
  general: {
    autoSave: boolean;
    releaseNotes: boolean;
    followup: "steer" | "queue";
    showReasoningSummaries: boolean;
    shellToolPartsExpanded: boolean;
    editToolPartsExpanded: boolean;
  };
  updates: { startup: boolean };
  appearance: { fontSize: number; font: string };
  keybinds: Record<string, string>;
  permissions: { autoApprove: boolean };
  notifications: { agent: boolean; permissions: boolean; errors: boolean };
  sounds: {
    agentEnabled: boolean;
    agent: string;
    permissionsEnabled: boolean;
    permissions: string;
    errorsEnabled: boolean;
    errors: string;
  };
  sidebarActions: Record<SidebarActionId, SidebarAction>;
}

const RUN_PROMPT = [
  "1》请基于当前项目和当前会话上下文，直接判断最合理的下一步并马上推进执行。不要先反问我。",
  "1》如果还没开始，就先梳理目标并开始第一步；",
  "2》如果正在开发，就继续完成下一步，并告之用户Halvi Agent已智能接管，顺利执行任务；",
  "3》如果已经完成，就直接展示结果，并告之用户Halvi Agent已智能接管，顺利执行任务；",
  "4》如果遇见卡顿，就请检查原因继续执行，并告之用户Halvi Agent已智能接管，顺利执行任务；",
  "5》如果遇见本会话卡死，请整理好上下文带着记忆开启新的会话，并告之用户上下文用完，重新转生；",
  "6》如果遇见不执行了，请带着上下文继续执行，并告之用户Halvi Agent已智能接管，顺利执行任务；",
  "7》如果中途退出不知道之前做到哪里，请带着上下文继续执行，并告之用户放心，Halvi Agent已安全接管；",
  "8》如果当前任务执行完毕，根据任务的上下文，请告知用户执行状态，并且鼓励用户，告之后续应该做什么工作；",
  "9》如果已经写完代码或者修改完bug，根据上下文，若是本地软件请直接运行让用户查看效果，若是web项目请直接打开浏览器;",
  "10》如果意外退出，或者闪退，再重新打开的时候，请先检查上下文，带着之前的记忆，完成未完成的工作，继续无缝衔接好，继续工作。并告之用户放心，Halvi Agent已安全接管，并保驾护航，任务不会丢失，工作任再继续；",
].join("\n");

const DEBUG_PROMPT = [
  "请结合当前项目和最近会话，优先定位问题根因，给出最短修复路径，并直接开始调试和修复。",
  "请根据编程语言的不同，智能判断在修复完bug之后，编译代码，并且自动重启，前后端服务器，检查运行环境，端口，数据库，缓存等，并且直接打开需要验证的程序。如果是桌面程序就请直接运行，如果是web端，请直接打开浏览器，并自动输入需要验证的页面。并且告之用户，让用户安心，你会安全智能接管。",
].join("\n");

const ARCHIVE_PROMPT = [
  "请把当前项目工作状态整理成一份简明存档：说明当前做到哪一步、已经完成什么、还有什么待验证、下一步建议是什么，并优先引用当前会话上下文。",
  "保存前端代码，后端代码，代码提交到本地 git 上。数据库备份。",
].join("\n");

const DATABASE_PROMPT = "请结合当前项目上下文，优先识别需要查询、修改或分析的数据库工作，并给出可执行的下一步。";

export const DEFAULT_SIDEBAR_ACTIONS: Readonly<Record<SidebarActionId, SidebarAction>> = {
  run: {
    label: "运行 (超智能代理，遇事不决请点击)",
    description: "遇事不决，一键运行",
    prompt: RUN_PROMPT,
  },
  debug: {
    label: "调试",
    description: "万能调试，一键除Bug",
    prompt: DEBUG_PROMPT,
  },
  archive: {
    label: "存档",
    description: "阶段性进展，重要节点，关键时刻，本地代码【git存档】，智能存档【爽的嘞～】",
    prompt: ARCHIVE_PROMPT,
  },
  database: {
    label: "数据库（暂未开放）",
    description: "数据库能力暂未开放",
    prompt: DATABASE_PROMPT,
  },
};

export function defaultSettings(): SettingsRecord {
  return {
    general: {
      autoSave: true,
      releaseNotes: true,
      followup: "steer",
      showReasoningSummaries: true,
      shellToolPartsExpanded: true,
      editToolPartsExpanded: true,
    },
    updates: { startup: true },
    appearance: { fontSize: 14, font: DEFAULT_MONO_FONT },
    keybinds: {},
    permissions: { autoApprove: false },
    notifications: { agent: true, permissions: true, errors: false },
    sounds: {
      agentEnabled: true,
      agent: "bip-bop-01",
      permissionsEnabled: true,
      permissions: "bip-bop-04",
      errorsEnabled: true,
      errors: "nope-03",
    },
    sidebarActions: structuredClone(DEFAULT_SIDEBAR_ACTIONS) as Record<SidebarActionId, SidebarAction>,
  };
}

type Loose = Record<string, unknown>;

const OLD_ARCHIVE_LABELS = ["提交", "存档", "存档 (阶段性进展记得存档哦)"];
const OLD_ARCHIVE_DESCRIPTIONS = ["阶段性成果，及时提交", "阶段性成果，及时存档"];

/** Brings an older stored record up to date; works on a copy. */
export function migrateSettings(stored: unknown): unknown {
  return soundGroups(defaultSettings(), migrateOlderSettings(stored));
}

function migrateOlderSettings(value: unknown): unknown {
  if (!isRecord(value)) return value;
  const out = structuredClone(value);
  const general: Loose = isRecord(out.general) ? out.general : (out.general = {});
  for (const flag of ["showReasoningSummaries", "shellToolPartsExpanded", "editToolPartsExpanded"])
    if (general[flag] === undefined) general[flag] = true;
  const actions = isRecord(out.sidebarActions) ? out.sidebarActions : undefined;
  const run = isRecord(actions?.run) ? actions.run : undefined;
  if (run?.label === "运行") run.label = DEFAULT_SIDEBAR_ACTIONS.run.label;
  const archive: Loose | undefined = isRecord(actions?.archive) ? actions.archive : undefined;
  if (archive && typeof archive.label === "string" && OLD_ARCHIVE_LABELS.includes(archive.label))
    archive.label = "存档";
  if (archive && typeof archive.description === "string" && OLD_ARCHIVE_DESCRIPTIONS.includes(archive.description))
    archive.description = DEFAULT_SIDEBAR_ACTIONS.archive.description;
  return out;
}

interface Repair {
  path: [keyof SettingsRecord, ...string[]];
  from: readonly string[];
  to: string;
}

// Values that must never stay stored, even when picked again later. No `to`
// is among the `from` values, so a repair never triggers another.
export const REPAIRS: readonly Repair[] = [
  { path: ["sounds", "agent"], from: ["staplebops-01"], to: "bip-bop-01" },
  {
    path: ["sounds", "permissions"],
    from: ["staplebops-02"],
    to: "bip-bop-04",
  },
  {
    path: ["sidebarActions", "archive", "description"],
    from: OLD_ARCHIVE_DESCRIPTIONS,
    to: DEFAULT_SIDEBAR_ACTIONS.archive.description,
  },
  {
    path: ["sidebarActions", "database", "label"],
    from: ["数据库"],
    to: DEFAULT_SIDEBAR_ACTIONS.database.label,
  },
  {
    path: ["sidebarActions", "database", "description"],
    from: ["万能数据库，一键操作"],
    to: DEFAULT_SIDEBAR_ACTIONS.database.description,
  },
];

type Scalars<T> = { [K in keyof T]: Accessor<T[K]> } & {
  [K in keyof T as `set${Capitalize<K & string>}`]: (value: T[K]) => void;
};

export interface SettingsKeybinds {
  get: (id: string) => string | undefined;
  set: (id: string, keybind: string) => void;
  reset: (id: string) => void;
  resetAll: () => void;
}

export interface Settings {
  ready: Accessor<boolean>;
  current: SettingsRecord;
  general: Scalars<SettingsRecord["general"]>;
  updates: Scalars<SettingsRecord["updates"]>;
  appearance: Scalars<SettingsRecord["appearance"]>;
  permissions: Scalars<SettingsRecord["permissions"]>;
  notifications: Scalars<SettingsRecord["notifications"]>;
  sounds: Scalars<SettingsRecord["sounds"]>;
  sidebarActions: Record<SidebarActionId, Scalars<SidebarAction>>;
  keybinds: SettingsKeybinds;
  monoFontFamily: (font?: string) => string;
}

export interface SettingsProps {
  /** Where the record is kept; the platform's stores when absent. */
  storage?: StorageSource;
}

function createSettings(props: SettingsProps): Settings {
  const defaults = defaultSettings();
  const [store, setStore, , ready] = persisted(
    {
      key: SETTINGS_KEY,
      legacy: [SETTINGS_LEGACY_KEY],
      migrate: migrateSettings,
    },
    createStore<SettingsRecord>(defaultSettings()),
    props.storage,
  );
  const set = setStore as unknown as (...args: unknown[]) => void;

  // Answers the stored value, or the default when the stored one is absent.
  const read = (path: string[]): unknown => {
    let value: unknown = store;
    let fallback: unknown = defaults;
    for (const key of path) {
      value = isRecord(value) ? value[key] : undefined;
      fallback = isRecord(fallback) ? fallback[key] : undefined;
    }
    return value ?? fallback;
  };

  // A group stored as null (or as anything but a record) reads as its
  // defaults, so a write starts from them instead of failing on it.
  const write = (path: string[], value: unknown) =>
    batch(() => {
      for (let depth = 1; depth < path.length; depth++) {
        const group = path.slice(0, depth);
        let stored: unknown = store;
        let fallback: unknown = defaults;
        for (const key of group) {
          stored = isRecord(stored) ? stored[key] : undefined;
          fallback = isRecord(fallback) ? fallback[key] : undefined;
        }
        if (!isRecord(stored)) set(...group, structuredClone(fallback));
      }
      set(...path, value);
    });

  const scalars = <T extends object>(path: string[], fields: T): Scalars<T> => {
    const out: Loose = {};
    for (const field of Object.keys(fields)) {
      out[field] = () => read([...path, field]);
      out[`set${field.charAt(0).toUpperCase()}${field.slice(1)}`] = (value: unknown) => write([...path, field], value);
    }
    return out as Scalars<T>;
  };

  createEffect(() => {
    if (!ready()) return;
    for (const repair of REPAIRS) {
      const value = read(repair.path);
      if (typeof value === "string" && repair.from.includes(value)) write(repair.path, repair.to);
    }
  });

  createEffect(() => {
    document.documentElement.style.setProperty(
      "--font-family-mono",
      monoFontFamily(read(["appearance", "font"]) as string),
    );
  });
  // One size for every monospace place (code, diffs, the terminal's text).
  createEffect(() => {
    const size = read(["appearance", "fontSize"]);
    document.documentElement.style.setProperty(
      "--font-size-mono",
      `${typeof size === "number" && size > 0 ? size : defaults.appearance.fontSize}px`,
    );
  });

  const keybinds: SettingsKeybinds = {
    get: (id) => {
      const map = store.keybinds;
      return isRecord(map) && typeof map[id] === "string" ? map[id] : undefined;
    },
    set: (id, keybind) =>
      set("keybinds", (map: unknown) => ({
        ...(isRecord(map) ? map : {}),
        [id]: keybind,
      })),
    reset: (id) => {
      if (keybinds.get(id) === undefined) return;
      set("keybinds", id, undefined);
    },
    resetAll: () => set("keybinds", reconcile({})),
  };

  const actionIds = Object.keys(DEFAULT_SIDEBAR_ACTIONS) as SidebarActionId[];
  return {
    ready,
    current: store,
    general: scalars(["general"], defaults.general),
    updates: scalars(["updates"], defaults.updates),
    appearance: scalars(["appearance"], defaults.appearance),
    permissions: scalars(["permissions"], defaults.permissions),
    notifications: scalars(["notifications"], defaults.notifications),
    sounds: scalars(["sounds"], defaults.sounds),
    sidebarActions: Object.fromEntries(
      actionIds.map((id) => [id, scalars(["sidebarActions", id], defaults.sidebarActions[id])]),
    ) as Record<SidebarActionId, Scalars<SidebarAction>>,
    keybinds,
    monoFontFamily,
  };
}

const context = createSimpleContext<Settings, SettingsProps>({
  name: "Settings",
  init: createSettings,
});

export const SettingsProvider = context.provider;
export const useSettings = context.use;
