// The filterable list of the pickers and dialogs.
import { batch, createEffect, createMemo, createSignal, For, on, onMount, Show, untrack, type JSX } from "solid-js";
import { fuzzyFilter } from "./fuzzy";
import { useI18n } from "./i18n";
import { IconButton } from "./button";

export interface ListGroup<T> {
  category: string;
  items: T[];
}

export interface ListRef {
  /** Replaces the filter text and asks for the items again. */
  setFilter(text: string): void;
}

export interface ListProps<T> {
  /** The items, or a function of the filter text that may answer later. */
  items: readonly T[] | ((filter: string) => readonly T[] | Promise<readonly T[]>);
  key: (item: T) => string;
  /** Members whose texts, joined by a blank, are matched; without them the items are texts. */
  filterKeys?: readonly string[];
  /** The items function has matched the filter itself: its answer shows as it is. */
  prefiltered?: boolean;
  groupBy?: (item: T) => string;
  sortGroupsBy?: (a: ListGroup<T>, b: ListGroup<T>) => number;
  groupHeader?: (group: ListGroup<T>) => JSX.Element;
  search?: { placeholder?: string; autofocus?: boolean };
  emptyMessage?: string;
  loadingMessage?: string;
  noInitialSelection?: boolean;
  /** The row to highlight when the rows for a new filter text arrive; the first when it names none. */
  highlight?: (items: readonly T[], filter: string) => T | undefined;
  divider?: boolean;
  class?: string;
  classList?: Record<string, boolean | undefined>;
  onFilter?: (text: string) => void;
  /** Sees each key event first; calling `preventDefault` marks it handled, and the list skips it. */
  onKeyEvent?: (event: KeyboardEvent, active: T | undefined) => void;
  onSelect?: (item: T) => void;
  ref?: (ref: ListRef) => void;
  children: (item: T) => JSX.Element;
}

function isPromise<T>(value: unknown): value is Promise<T> {
  return !!value && typeof (value as Promise<T>).then === "function";
}

export function List<T>(props: ListProps<T>): JSX.Element {
  const i18n = useI18n();
  const [filter, setFilterText] = createSignal("");
  const [reload, setReload] = createSignal(0);
  const [answered, setAnswered] = createSignal<{ items: readonly T[]; filter: string }>({ items: [], filter: "" });
  const [loading, setLoading] = createSignal(false);
  const [active, setActive] = createSignal<string>();
  const [moved, setMoved] = createSignal(false);
  // Enter pressed while the rows for the typed text are still coming.
  const [pendingEnter, setPendingEnter] = createSignal(false);
  let request = 0;

  const changeFilter = (text: string) => {
    batch(() => {
      setFilterText(text);
      setReload((n) => n + 1);
      setPendingEnter(false);
    });
    props.onFilter?.(text);
  };

  createEffect(
    on([filter, reload, () => props.items], ([text, , items]) => {
      if (typeof items !== "function") return;
      // A later request wins; an older answer that arrives after it is dropped.
      const id = ++request;
      const result = untrack(() => items(text));
      if (!isPromise<readonly T[]>(result)) {
        batch(() => {
          setAnswered({ items: result, filter: text });
          setLoading(false);
        });
        return;
      }
      setLoading(true);
      result.then(
        (value) => {
          if (id !== request) return;
          batch(() => {
            setAnswered({ items: value, filter: text });
            setLoading(false);
          });
        },
        () => {
          if (id !== request) return;
          batch(() => {
            setAnswered({ items: [], filter: text });
            setLoading(false);
          });
        },
      );
    }),
  );

  const source = () => (typeof props.items === "function" ? answered().items : props.items);
  // The filter text the shown rows answer: an items function's answer lags behind the typing.
  const shownFilter = () => (typeof props.items === "function" ? answered().filter : filter());
  const text = (item: T) => {
    const keys = props.filterKeys;
    if (!keys) return String(item);
    return keys.map((k) => String((item as Record<string, unknown>)[k] ?? "")).join(" ");
  };
  // While a new answer loads, the last one stays as it was shown, so rows do not jump under the pointer.
  const matched = createMemo(() => (props.prefiltered ? [...source()] : fuzzyFilter(shownFilter(), source(), text)));

  const groups = createMemo((): ListGroup<T>[] => {
    const groupBy = props.groupBy;
    if (!groupBy) return [{ category: "", items: matched() }];
    const byCategory = new Map<string, T[]>();
    for (const item of matched()) {
      const category = groupBy(item);
      const list = byCategory.get(category);
      if (list) list.push(item);
      else byCategory.set(category, [item]);
    }
    const result = [...byCategory].map(([category, items]) => ({ category, items }));
    if (props.sortGroupsBy) result.sort(props.sortGroupsBy);
    return result;
  });
  const flat = createMemo(() => groups().flatMap((g) => g.items));
  // Only a row of the current answer counts: while loading, the last answer's rows are only kept in sight.
  const activeItem = () => {
    const key = active();
    if (key === undefined || loading()) return undefined;
    return flat().find((item) => props.key(item) === key);
  };

  // The rows for a new filter text highlight the caller's choice, else the
  // first, unless the caller wants no highlight before the user moves. Rows
  // that change under the same text keep a highlighted row that stays.
  let highlightedFor: string | undefined;
  createEffect(
    on(flat, (items) => {
      const text = untrack(shownFilter);
      const key = untrack(active);
      const kept = text === highlightedFor && key !== undefined && items.some((item) => props.key(item) === key);
      highlightedFor = text;
      if (!kept) {
        const chosen = untrack(() => props.highlight?.(items, text)) ?? items[0];
        const none = chosen === undefined || (props.noInitialSelection && !untrack(moved));
        setActive(none ? undefined : props.key(chosen));
      }
      // An Enter that waited for these rows chooses what they highlight.
      if (untrack(loading) || !untrack(pendingEnter)) return;
      setPendingEnter(false);
      const item = untrack(activeItem);
      if (item) props.onSelect?.(item);
    }),
  );

  // A highlighted row is one the user can see.
  createEffect(
    on([active, loading], ([key, busy]) => {
      if (key === undefined || busy) return;
      queueMicrotask(() =>
        root?.querySelector(`[data-slot="list-item"][data-active]`)?.scrollIntoView?.({ block: "nearest" }),
      );
    }),
  );

  const move = (step: number) => {
    const items = flat();
    if (items.length === 0 || loading()) return;
    setMoved(true);
    const index = items.findIndex((item) => props.key(item) === active());
    const next = index === -1 ? (step > 0 ? 0 : items.length - 1) : (index + step + items.length) % items.length;
    setActive(props.key(items[next]!));
  };

  const onKeyDown = (event: KeyboardEvent) => {
    props.onKeyEvent?.(event, activeItem());
    if (event.defaultPrevented) return;
    const ctrlOnly = event.ctrlKey && !event.altKey && !event.metaKey;
    const key = event.key.toLowerCase();
    if (event.key === "Enter") {
      // Enter also ends an input method's composition; that one is not a choice.
      if (event.isComposing || event.keyCode === 229) return;
      if (loading()) {
        event.preventDefault();
        setPendingEnter(true);
        return;
      }
      const item = activeItem();
      if (!item) return;
      event.preventDefault();
      props.onSelect?.(item);
    } else if (event.key === "ArrowDown" || (ctrlOnly && key === "n")) {
      event.preventDefault();
      move(1);
    } else if (event.key === "ArrowUp" || (ctrlOnly && key === "p")) {
      event.preventDefault();
      move(-1);
    }
  };

  let root: HTMLDivElement | undefined;
  let input: HTMLInputElement | undefined;
  onMount(() => {
    props.ref?.({ setFilter: changeFilter });
    if (props.search?.autofocus) input?.focus();
  });

  const empty = () => {
    if (loading()) return props.loadingMessage ?? i18n.t("ui.list.loading");
    if (props.emptyMessage !== undefined) return props.emptyMessage;
    if (!filter()) return i18n.t("ui.list.empty");
    // The texts around the filter bring their own blanks and quotation marks, which differ by language.
    return i18n.t("ui.list.emptyWithFilter.prefix") + filter() + i18n.t("ui.list.emptyWithFilter.suffix");
  };

  return (
    <div
      ref={root}
      data-component="list"
      class={props.class}
      classList={props.classList}
      tabIndex={props.search ? undefined : 0}
      onKeyDown={onKeyDown}
    >
      <Show when={props.search}>
        {(search) => (
          <div data-slot="list-search">
            <input
              ref={input}
              type="text"
              data-slot="list-search-input"
              dir="auto"
              role="combobox"
              aria-expanded="true"
              aria-autocomplete="list"
              placeholder={search().placeholder}
              // Marked, so that a dialog frame around the list focuses it on opening.
              autofocus={search().autofocus}
              value={filter()}
              onInput={(e) => changeFilter(e.currentTarget.value)}
            />
            <Show when={filter()}>
              <IconButton
                data-slot="list-clear-filter"
                icon="close"
                variant="ghost"
                aria-label={i18n.t("ui.list.clearFilter")}
                onClick={() => {
                  changeFilter("");
                  input?.focus();
                }}
              />
            </Show>
          </div>
        )}
      </Show>
      <Show when={props.divider}>
        <div data-slot="list-divider" />
      </Show>
      <Show when={loading() && flat().length > 0}>
        <div data-slot="list-busy" role="status" aria-label={props.loadingMessage ?? i18n.t("ui.list.loading")} />
      </Show>
      <Show
        when={flat().length > 0}
        fallback={
          <div data-slot="list-empty" role="status">
            {empty()}
          </div>
        }
      >
        <div data-slot="list-items" role="listbox">
          <For each={groups()}>
            {(group) => (
              <div data-slot="list-group" data-category={group.category || undefined} role="group">
                <Show when={props.groupBy && props.groupHeader}>
                  <div data-slot="list-group-header">{props.groupHeader!(group)}</div>
                </Show>
                <For each={group.items}>
                  {(item) => {
                    const key = () => props.key(item);
                    // A row kept while the next answer loads is not the one Enter will choose.
                    const isActive = () => active() === key() && !loading();
                    return (
                      <div
                        data-slot="list-item"
                        data-key={key()}
                        data-active={isActive() ? "" : undefined}
                        role="option"
                        aria-selected={isActive()}
                        onPointerMove={() => {
                          if (isActive()) return;
                          setMoved(true);
                          setActive(key());
                        }}
                        onClick={(e) => {
                          // A click in a menu a row opened reaches the row through its portal: no choice.
                          if (!e.currentTarget.contains(e.target as Node)) return;
                          props.onSelect?.(item);
                        }}
                      >
                        {props.children(item)}
                      </div>
                    );
                  }}
                </For>
              </div>
            )}
          </For>
        </div>
      </Show>
    </div>
  );
}
