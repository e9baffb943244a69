// Listeners by name (a project directory, "global", or an event type), with
// catch-all listeners that run before the named ones.
export interface NamedEvent<P> {
  name: string;
  details: P;
}

export interface Emitter<P> {
  /** Listens to the payloads emitted under `name`; returns the remover. */
  on(name: string, listener: (payload: P) => void): () => void;
  /** Listens to every payload, with the name it was emitted under; returns the remover. */
  listen(listener: (event: NamedEvent<P>) => void): () => void;
  /** Calls every listener; one that throws is reported (once) and the others still run. */
  emit(name: string, payload: P): void;
  clear(): void;
}

export function createEmitter<P>(
  report: (error: unknown) => void = (e) => console.error("[emitter] listener failed", e),
): Emitter<P> {
  const reported = new WeakSet<object>();
  const guarded = <A>(listener: (arg: A) => void, arg: A) => {
    try {
      listener(arg);
    } catch (error) {
      if (reported.has(listener)) return;
      reported.add(listener);
      report(error);
    }
  };
  // Lists are replaced, never changed in place, so a listener that adds or
  // removes listeners does not disturb the emit that is running.
  let all: ((event: NamedEvent<P>) => void)[] = [];
  let named = new Map<string, ((payload: P) => void)[]>();

  const remover = <T>(get: () => T[], set: (list: T[]) => void, item: T) => {
    let done = false;
    return () => {
      if (done) return;
      done = true;
      const list = get();
      const at = list.indexOf(item);
      if (at >= 0) set([...list.slice(0, at), ...list.slice(at + 1)]);
    };
  };

  return {
    on(name, listener) {
      named.set(name, [...(named.get(name) ?? []), listener]);
      return remover(
        () => named.get(name) ?? [],
        (list) => (list.length ? named.set(name, list) : named.delete(name)),
        listener,
      );
    },
    listen(listener) {
      all = [...all, listener];
      return remover(
        () => all,
        (list) => (all = list),
        listener,
      );
    },
    emit(name, payload) {
      const first = all;
      if (first.length) {
        const event = { name, details: payload };
        for (const listener of first) guarded(listener, event);
      }
      const list = named.get(name);
      if (list) for (const listener of list) guarded(listener, payload);
    },
    clear() {
      all = [];
      named = new Map();
    },
  };
}
