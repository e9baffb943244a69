// Which row of a list is highlighted: the caller's choice or the first for
// each new filter text, kept while it stays, moved by the arrows and the
// pointer; Enter chooses it, or waits for the rows still coming.
import { createEffect, createSignal, on, untrack, type Accessor } from "solid-js";

export interface ListHighlightDeps<T> {
  rows: Accessor<readonly T[]>;
  /** The filter text the rows answer. */
  filter: Accessor<string>;
  loading: Accessor<boolean>;
  key: (item: T) => string;
  highlight?: (items: readonly T[], filter: string) => T | undefined;
  /** No row highlighted before the user moves. */
  noInitialSelection: () => boolean;
  choose: (item: T) => void;
}

export function createListHighlight<T>(deps: ListHighlightDeps<T>) {
  const { rows, filter, loading, key } = deps;
  const [active, setActive] = createSignal<string>();
  const [moved, setMoved] = createSignal(false);
  // Enter pressed while the rows for the typed text are still coming.
  const [pendingEnter, setPendingEnter] = createSignal(false);

  // Only a row of the current answer counts: while loading, the last answer's rows are only kept in sight.
  const activeItem = () => {
    const k = active();
    if (k === undefined || loading()) return undefined;
    return rows().find((item) => key(item) === k);
  };

  // Rows that change under the same text keep a highlighted row that stays.
  let highlightedFor: string | undefined;
  createEffect(
    on(rows, (items) => {
      const text = untrack(filter);
      const k = untrack(active);
      const kept = text === highlightedFor && k !== undefined && items.some((item) => key(item) === k);
      highlightedFor = text;
      if (!kept) {
        const chosen = untrack(() => deps.highlight?.(items, text)) ?? items[0];
        const none = chosen === undefined || (deps.noInitialSelection() && !untrack(moved));
        setActive(none ? undefined : key(chosen));
      }
      // An Enter that waited for these rows chooses what they highlight.
      if (untrack(loading) || !untrack(pendingEnter)) return;
      setPendingEnter(false);
      const item = untrack(activeItem);
      if (item) deps.choose(item);
    }),
  );

  return {
    active,
    activeItem,
    /** The user moved the highlight to `k` (with the pointer). */
    point(k: string): void {
      setMoved(true);
      setActive(k);
    },
    move(step: number): void {
      const items = rows();
      if (items.length === 0 || loading()) return;
      setMoved(true);
      const index = items.findIndex((item) => key(item) === active());
      const next = index === -1 ? (step > 0 ? 0 : items.length - 1) : (index + step + items.length) % items.length;
      const item = items[next];
      if (item !== undefined) setActive(key(item));
    },
    /** Enter: answers whether it was taken (a choice made, or one waiting for the rows). */
    enter(): boolean {
      if (loading()) {
        setPendingEnter(true);
        return true;
      }
      const item = activeItem();
      if (!item) return false;
      deps.choose(item);
      return true;
    },
    /** A new filter text: an Enter waiting for the old one's rows is dropped. */
    forgetEnter: () => setPendingEnter(false),
  };
}
