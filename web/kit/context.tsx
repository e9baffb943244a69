// The factory behind every named context of the interface.
import { createContext, Show, useContext, type JSX } from "solid-js";

type Ready = boolean | (() => boolean) | undefined;

export interface SimpleContextInput<T, P> {
  name: string;
  init: (props: P) => T;
  /** When false the children render at once; otherwise only while the value's `ready` holds. */
  gate?: boolean;
}

export interface SimpleContext<T, P> {
  provider: (props: P & { children?: JSX.Element }) => JSX.Element;
  use: () => T;
}

function isReady(value: unknown): boolean {
  if (value === null || (typeof value !== "object" && typeof value !== "function")) return true;
  const ready = (value as { ready?: Ready }).ready;
  if (ready === undefined) return true;
  return typeof ready === "function" ? ready() : ready;
}

export function createSimpleContext<T, P = {}>(input: SimpleContextInput<T, P>): SimpleContext<T, P> {
  // Boxed so that a context whose value is itself undefined still counts as provided.
  const Context = createContext<{ value: T }>();
  return {
    provider: (props) => {
      const box = { value: input.init(props) };
      if (input.gate === false) return <Context.Provider value={box}>{props.children}</Context.Provider>;
      return (
        <Context.Provider value={box}>
          <Show when={isReady(box.value)}>{props.children}</Show>
        </Context.Provider>
      );
    },
    use: () => {
      const box = useContext(Context);
      if (!box) throw new Error(`${input.name} context must be used within a context provider`);
      return box.value;
    },
  };
}
