// The page's side of the IPC bridge. The host injects `window.__HALVI_IPC__`
// at document start; everything here wraps that one object.

/** An argument that is already JSON text: it crosses as it is, and the command receives it as a string. */
export interface JsonText {
  key: string;
  text: string;
}

export interface HostRuntime {
  invoke(cmd: string, args: Record<string, unknown>, jsonText?: JsonText): Promise<unknown>;
  registerChannel(handler: (value: unknown) => void): number;
  unregisterChannel(id: number): void;
  listen(event: string, handler: (payload: unknown) => void, target?: string): () => void;
}

declare global {
  interface Window {
    __HALVI_IPC__?: HostRuntime;
  }
}

function runtime(): HostRuntime {
  const rt = window.__HALVI_IPC__;
  if (!rt) throw new Error("The desktop bridge is not available in this page");
  return rt;
}

/** Calls a host command; rejects with the host's plain error text. */
export function invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return runtime().invoke(cmd, args) as Promise<T>;
}

/**
 * Calls a host command with one more argument, `key`, that is JSON text: it
 * is not escaped into the call again, and the host refuses it when it is not JSON.
 */
export function invokeWithJsonText<T>(
  cmd: string,
  args: Record<string, unknown>,
  key: string,
  text: string,
): Promise<T> {
  return runtime().invoke(cmd, args, { key, text }) as Promise<T>;
}

/** A stream of typed values from the host, delivered in order. */
export class Channel<T> {
  readonly id: number;
  onmessage: (value: T) => void;

  constructor(onmessage: (value: T) => void = () => {}) {
    this.onmessage = onmessage;
    this.id = runtime().registerChannel((value) => this.onmessage(value as T));
  }

  close(): void {
    runtime().unregisterChannel(this.id);
  }

  toJSON(): { __channel__: number } {
    return { __channel__: this.id };
  }
}

export type Unlisten = () => void;

/** Listens for an event from the host or another page. */
export async function listen<T>(event: string, handler: (payload: T) => void, target?: string): Promise<Unlisten> {
  return runtime().listen(event, (p) => handler(p as T), target);
}

export async function once<T>(event: string, handler: (payload: T) => void, target?: string): Promise<Unlisten> {
  let unlisten: Unlisten = () => {};
  unlisten = await listen<T>(
    event,
    (p) => {
      unlisten();
      handler(p);
    },
    target,
  );
  return unlisten;
}

export async function emit(event: string, payload: unknown = null): Promise<void> {
  await invoke("plugin:event|emit", { event, payload });
}

export async function emitTo(target: string, event: string, payload: unknown = null): Promise<void> {
  await invoke("plugin:event|emit_to", { target, event, payload });
}

export interface EventApi<T> {
  listen(handler: (payload: T) => void): Promise<Unlisten>;
  once(handler: (payload: T) => void): Promise<Unlisten>;
  emit(payload: T): Promise<void>;
}

export type TypedEvent<T> = EventApi<T> & ((window: { label: string }) => EventApi<T>);

/** A typed event, application-wide, or bound to one window when called with it. */
export function makeEvent<T>(name: string): TypedEvent<T> {
  const bound = (label?: string): EventApi<T> => ({
    listen: (h) => listen<T>(name, h, label),
    once: (h) => once<T>(name, h, label),
    emit: (p) => (label ? emitTo(label, name, p) : emit(name, p)),
  });
  const fn = ((window: { label: string }) => bound(window.label)) as TypedEvent<T>;
  return Object.assign(fn, bound());
}
