// The Command context: the registry of user commands, the document-wide
// shortcut dispatcher, the palette and the persisted catalog of every
// command seen, for the shortcut settings.
import { createEffect, createMemo, createSignal, onCleanup, type Accessor } from "solid-js";
import { createStore } from "solid-js/store";
import { createSimpleContext } from "../kit/context";
import { useI18n } from "../kit/i18n";
import { Persist, persisted, type StorageSource } from "../shell/persist/persist";
import { eventSignature, formatKeybind, keybindSignature, NO_KEYBIND, parseKeybind } from "./keybind";
import { withEnglish } from "./english";
import { useSettings } from "./settings";

export const PALETTE_COMMAND = "command.palette";
export const PALETTE_KEYBIND = "mod+shift+p";
export const SUGGESTED_PREFIX = "suggested.";
export const SUGGESTED_CATEGORY = "command.category.suggested";
export const CATALOG_KEY = "command.catalog.v1";
/** Commands whose plain-key bindings also work while typing in a text field. */
export const TEXT_FIELD_COMMANDS: ReadonlySet<string> = new Set(["terminal.toggle", "terminal.new", "file.attach"]);

export type CommandSource = "keybind" | "palette" | (string & {});

export interface CommandOption {
  id: string;
  title: string;
  description?: string;
  category?: string;
  keybind?: string;
  slash?: string;
  suggested?: boolean;
  disabled?: boolean;
  onSelect: (source: CommandSource) => void;
}

export interface CatalogEntry {
  title: string;
  description?: string;
  category?: string;
  keybind?: string;
  slash?: string;
}

interface Registration {
  key?: string;
  options: () => readonly CommandOption[];
}

export interface Command {
  register: (key: string | undefined, options: () => readonly CommandOption[]) => void;
  trigger: (id: string, source: CommandSource) => void;
  keybind: (id: string) => string;
  show: () => void;
  keybinds: (enabled: boolean) => void;
  suspended: Accessor<boolean>;
  catalog: Accessor<(CatalogEntry & { id: string })[]>;
  options: Accessor<CommandOption[]>;
}

export interface CommandProps {
  /** Whether a dialog is open; shortcuts wait while one is. */
  dialogOpen?: () => boolean;
  /** Where the catalog is kept; the platform's stores when absent. */
  storage?: StorageSource;
}

function usable(keybind: string | undefined): string | undefined {
  return keybind && keybind.trim() && keybind.trim().toLowerCase() !== NO_KEYBIND ? keybind : undefined;
}

function isEditable(target: EventTarget | null): boolean {
  if (!(target instanceof Element)) return false;
  if ((target as HTMLElement).isContentEditable) return true;
  return target.closest('[contenteditable="true"], input, textarea, select') !== null;
}

// A modal dialog in the page, for when no dialog stack reports its own.
const anyModalOpen = () => document.querySelector('[role="dialog"][aria-modal="true"]') !== null;

function createCommand(props: CommandProps): Command {
  const settings = useSettings();
  const i18n = useI18n();
  const say = withEnglish(i18n.t);
  const [registrations, setRegistrations] = createSignal<Registration[]>([]);
  const [suspensions, setSuspensions] = createSignal(0);
  const [catalog, setCatalog, , catalogReady] = persisted(
    Persist.global(CATALOG_KEY),
    createStore<Record<string, CatalogEntry>>({}),
    props.storage,
  );

  const effective = (option: CommandOption) => usable(settings.keybinds.get(option.id) ?? option.keybind);

  // One option per id, the newest registration first, as registered.
  const registered = createMemo(() => {
    const seen = new Set<string>();
    const out: CommandOption[] = [];
    for (const registration of registrations())
      for (const option of registration.options()) {
        if (seen.has(option.id)) continue;
        seen.add(option.id);
        out.push(option);
      }
    return out;
  });
  // The same with keybinds as the user set them.
  const base = createMemo(() => registered().map((option) => ({ ...option, keybind: effective(option) })));

  const options = createMemo(() => [
    ...base()
      .filter((o) => o.suggested && !o.disabled)
      .map((o) => ({ ...o, id: SUGGESTED_PREFIX + o.id, category: say(SUGGESTED_CATEGORY) })),
    ...base(),
  ]);

  const shortcuts = createMemo(() => {
    const map = new Map<string, CommandOption>();
    for (const option of base()) {
      if (option.disabled || !option.keybind) continue;
      for (const parsed of parseKeybind(option.keybind)) {
        const signature = keybindSignature(parsed);
        if (!map.has(signature)) map.set(signature, option);
      }
    }
    return map;
  });

  const paletteSignatures = createMemo(
    () => new Set(parseKeybind(settings.keybinds.get(PALETTE_COMMAND) ?? PALETTE_KEYBIND).map(keybindSignature)),
  );

  // The command's own keybind: the user's stays in the settings alone.
  createEffect(() => {
    if (!catalogReady()) return;
    for (const option of registered()) {
      const entry: CatalogEntry = {
        title: option.title,
        description: option.description,
        category: option.category,
        keybind: option.keybind,
        slash: option.slash,
      };
      const old = catalog[option.id];
      if (!old || JSON.stringify(old) !== JSON.stringify(entry)) setCatalog(option.id, entry);
    }
  });

  const find = (id: string) => {
    const own = id.startsWith(SUGGESTED_PREFIX) ? id.slice(SUGGESTED_PREFIX.length) : id;
    return base().find((o) => o.id === id) ?? base().find((o) => o.id === own);
  };

  const trigger = (id: string, source: CommandSource) => {
    const option = find(id);
    if (option && !option.disabled) option.onSelect(source);
  };
  const show = () => trigger("file.open", "palette");

  const onKeyDown = (event: KeyboardEvent) => {
    if (suspensions() > 0 || (props.dialogOpen ?? anyModalOpen)()) return;
    const signature = eventSignature(event);
    const palette = paletteSignatures().has(signature);
    const option = palette ? undefined : shortcuts().get(signature);
    if (
      !palette &&
      isEditable(event.target) &&
      !(option && TEXT_FIELD_COMMANDS.has(option.id)) &&
      !event.ctrlKey &&
      !event.metaKey &&
      !event.altKey &&
      event.key !== "Tab"
    )
      return;
    if (palette) {
      event.preventDefault();
      show();
    } else if (option) {
      event.preventDefault();
      option.onSelect("keybind");
    }
  };
  document.addEventListener("keydown", onKeyDown);
  onCleanup(() => document.removeEventListener("keydown", onKeyDown));

  return {
    register: (key, fn) => {
      const registration: Registration = { key, options: fn };
      setRegistrations((list) => [registration, ...list.filter((r) => key === undefined || r.key !== key)]);
      onCleanup(() => setRegistrations((list) => list.filter((r) => r !== registration)));
    },
    trigger,
    show,
    keybind: (id) => {
      if (id === PALETTE_COMMAND) return formatKeybind(settings.keybinds.get(PALETTE_COMMAND) ?? PALETTE_KEYBIND, say);
      const option = find(id);
      if (option) return formatKeybind(option.keybind, say);
      const entry = catalog[id];
      if (entry) return formatKeybind(usable(settings.keybinds.get(id) ?? entry.keybind), say);
      return "";
    },
    keybinds: (enabled) => setSuspensions((n) => (enabled ? Math.max(0, n - 1) : n + 1)),
    suspended: () => suspensions() > 0,
    catalog: () => Object.entries(catalog).map(([id, entry]) => ({ id, ...entry })),
    options,
  };
}

const context = createSimpleContext<Command, CommandProps>({ name: "Command", init: createCommand, gate: false });

export const CommandProvider = context.provider;
export const useCommand = context.use;
