// The items a list shows for its filter text: given as they are, or asked of
// an items function that may answer later; a later request wins, and an
// older answer that arrives after it is dropped.
import { batch, createEffect, createSignal, on, untrack, type Accessor } from "solid-js";

export type ListItems<T> = readonly T[] | ((filter: string) => readonly T[] | Promise<readonly T[]>);

export interface ListSource<T> {
  items: Accessor<readonly T[]>;
  /** The filter text the items answer: an items function's answer lags behind the typing. */
  filter: Accessor<string>;
  /** Whether an items function's answer is on the way. */
  loading: Accessor<boolean>;
}

function isPromise<T>(value: unknown): value is Promise<T> {
  return !!value && typeof (value as Promise<T>).then === "function";
}

/** Asks again whenever the filter text, `reload` or the items change. */
export function createListSource<T>(
  items: Accessor<ListItems<T>>,
  filter: Accessor<string>,
  reload: Accessor<number>,
): ListSource<T> {
  const [answered, setAnswered] = createSignal<{ items: readonly T[]; filter: string }>({ items: [], filter: "" });
  const [loading, setLoading] = createSignal(false);
  let request = 0;
  const answer = (id: number, value: readonly T[], text: string) => {
    if (id !== request) return;
    batch(() => {
      setAnswered({ items: value, filter: text });
      setLoading(false);
    });
  };
  createEffect(
    on([filter, reload, items], ([text, , given]) => {
      if (typeof given !== "function") return;
      const id = ++request;
      const result = untrack(() => given(text));
      if (!isPromise<readonly T[]>(result)) return answer(id, result, text);
      setLoading(true);
      result.then(
        (value) => answer(id, value, text),
        () => answer(id, [], text),
      );
    }),
  );
  const fromFunction = () => typeof items() === "function";
  return {
    items: () => {
      const given = items();
      return typeof given === "function" ? answered().items : given;
    },
    filter: () => (fromFunction() ? answered().filter : filter()),
    loading,
  };
}
