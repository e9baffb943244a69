// A stand-in for the host's IPC runtime: records every call, answers from
// per-command handlers, delivers events and channel values on demand.
// Handlers throw a plain string to reject, as the real bridge does.
import type { desktopCommands, pluginCommands } from "../bindings";
import type { HostRuntime, JsonText } from "../ipc";

// The bindings name each command in camelCase after the host's snake_case
// name, and each plugin in camelCase after its kebab-case one; the command
// names and answers below are read off them.
type Spaced<S extends string, Gap extends string> = S extends `${infer H}${infer T}`
  ? `${H extends Lowercase<H> ? H : `${Gap}${Lowercase<H>}`}${Spaced<T, Gap>}`
  : S;
type Answer<F> = F extends (...args: never[]) => Promise<infer A> ? A : never;
type Desktop = typeof desktopCommands;
type Plugins = typeof pluginCommands;

/** What each command of the bindings answers, by the name the host knows it by. */
export type HostAnswers = {
  [K in keyof Desktop & string as Spaced<K, "_">]: Answer<Desktop[K]>;
} & UnionToIntersection<
  {
    [P in keyof Plugins & string]: {
      [K in keyof Plugins[P] & string as `plugin:${Spaced<P, "-">}|${Spaced<K, "_">}`]: Answer<Plugins[P][K]>;
    };
  }[keyof Plugins & string]
>;
type UnionToIntersection<U> = (U extends unknown ? (u: U) => void : never) extends (i: infer I) => void ? I : never;

/** A command of the bindings must answer its own type; any other name (a plugin the bindings leave out) any value. */
export type Handler<C extends string = string> = (
  args: Record<string, any>,
) => C extends keyof HostAnswers ? HostAnswers[C] | Promise<HostAnswers[C]> : unknown;

export interface Call {
  cmd: string;
  args: Record<string, any>;
  /** The argument that crossed as JSON text, if any. */
  jsonText?: string;
}

export interface FakeStore {
  /** Store files as the disk would hold them after the last successful save. */
  files: Map<string, Record<string, unknown>>;
  /** The in-process object of each loaded store (what `get` reads). */
  live: Map<string, Record<string, unknown>>;
}

export class FakeHost implements HostRuntime {
  calls: Call[] = [];
  handlers = new Map<string, (args: Record<string, any>) => unknown>();
  channels = new Map<number, (value: unknown) => void>();
  private listeners: { event: string; handler: (p: unknown) => void; target?: string }[] = [];
  private nextChannel = 1;
  readonly store: FakeStore = { files: new Map(), live: new Map() };
  /** The desktop's secret storage; `secretStorage` is what `set_secret` answers. */
  readonly secrets = new Map<string, string>();
  secretStorage: "keyring" | "session" = "keyring";

  constructor() {
    this.installStorePlugin();
    // Host commands of the store protocol answer null unless a test says otherwise.
    for (const cmd of [
      "recover_store",
      "stage_store",
      "commit_store",
      "backup_store",
      "rewrite_store_backup",
      "renderer_close_ready",
      "renderer_close_cancel",
      "renderer_close_listening",
    ])
      this.on(cmd, () => null);
    this.on("migrate_store", () => false);
    this.on("gc_assets", () => true);
    this.on("get_secret", ({ key }) => this.secrets.get(key) ?? null);
    this.on("set_secret", ({ key, value }) => {
      this.secrets.set(key, value);
      return this.secretStorage;
    });
    this.on("delete_secret", ({ key }) => {
      this.secrets.delete(key);
      return null;
    });
  }

  on<C extends string>(cmd: C, handler: Handler<C>): this {
    this.handlers.set(cmd, handler);
    return this;
  }

  /** Makes a command reject with `text`. */
  fail(cmd: string, text: string): this {
    return this.on(cmd, () => {
      throw text;
    });
  }

  async invoke(cmd: string, args: Record<string, unknown>, jsonText?: JsonText): Promise<unknown> {
    // Copy so later mutation by the caller does not rewrite the record.
    const recorded = JSON.parse(JSON.stringify(args ?? {}));
    if (jsonText) {
      recorded[jsonText.key] = jsonText.text;
      this.calls.push({ cmd, args: recorded, jsonText: jsonText.key });
      // As the host does: JSON text goes to the command as its string, anything else is refused.
      try {
        JSON.parse(jsonText.text);
      } catch {
        throw `invalid args \`${jsonText.key}\` for command \`${cmd}\`: not JSON text: invalid JSON`;
      }
      args = { ...args, [jsonText.key]: jsonText.text };
    } else this.calls.push({ cmd, args: recorded });
    const handler = this.handlers.get(cmd);
    if (!handler) throw `Command ${cmd} not found`;
    return await handler(args as Record<string, any>);
  }

  registerChannel(handler: (value: unknown) => void): number {
    const id = this.nextChannel++;
    this.channels.set(id, handler);
    return id;
  }

  unregisterChannel(id: number): void {
    this.channels.delete(id);
  }

  listen(event: string, handler: (payload: unknown) => void, target?: string): () => void {
    const entry = { event, handler, target };
    this.listeners.push(entry);
    return () => {
      this.listeners = this.listeners.filter((l) => l !== entry);
    };
  }

  /** Delivers an event to the page's listeners. */
  emit(event: string, payload: unknown): void {
    for (const l of [...this.listeners]) if (l.event === event) l.handler(payload);
  }

  listenerCount(event: string): number {
    return this.listeners.filter((l) => l.event === event).length;
  }

  /** The names of the calls made so far, optionally only those matching `filter`. */
  names(filter?: (cmd: string) => boolean): string[] {
    return this.calls.map((c) => c.cmd).filter((c) => !filter || filter(c));
  }

  callsOf(cmd: string): Record<string, any>[] {
    return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  }

  // The key-value store plugin over in-memory "files": `save` copies the
  // in-process object to the file map, like the host rewriting the file.
  private installStorePlugin(): void {
    const rids = new Map<number, string>();
    let next = 100;
    const live = (args: Record<string, any>) => {
      const name = rids.get(args.rid);
      if (name === undefined) throw "Invalid store resource id";
      return { name, data: this.store.live.get(name)! };
    };
    this.on("plugin:store|load", ({ path }) => {
      if (!this.store.live.has(path)) this.store.live.set(path, structuredClone(this.store.files.get(path) ?? {}));
      const rid = next++;
      rids.set(rid, path);
      return rid;
    });
    this.on("plugin:store|get", (a) => live(a).data[a.key] ?? null);
    this.on("plugin:store|set", (a) => {
      live(a).data[a.key] = a.value;
      return null;
    });
    this.on("plugin:store|delete", (a) => {
      const { data } = live(a);
      const had = a.key in data;
      delete data[a.key];
      return had;
    });
    this.on("plugin:store|clear", (a) => {
      const { name } = live(a);
      this.store.live.set(name, {});
      return null;
    });
    this.on("plugin:store|keys", (a) => Object.keys(live(a).data));
    this.on("plugin:store|length", (a) => Object.keys(live(a).data).length);
    this.on("plugin:store|save", (a) => {
      const { name, data } = live(a);
      this.store.files.set(name, structuredClone(data));
      return null;
    });
  }
}

/** Installs a fresh fake host as the page's bridge. */
export function installFakeHost(): FakeHost {
  const host = new FakeHost();
  window.__HALVI_IPC__ = host;
  return host;
}

/** Lets every queued promise callback run (no timers involved). */
export async function settle(rounds = 20): Promise<void> {
  for (let i = 0; i < rounds; i++) await Promise.resolve();
}
