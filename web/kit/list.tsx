// The filterable list of the pickers and dialogs: the items for the filter
// text (list-source.ts), matched and grouped (list-groups.ts), one row
// highlighted (list-highlight.ts), and the keys and rows drawn here.
import { batch, createEffect, createMemo, createSignal, For, on, onMount, Show, type JSX } from "solid-js";
import { IconButton } from "./button";
import { fuzzyFilter } from "./fuzzy";
import { useI18n } from "./i18n";
import { filterText, groupItems, type ListGroup } from "./list-groups";
import { createListHighlight } from "./list-highlight";
import { createListSource, type ListItems } from "./list-source";

export type { ListGroup } from "./list-groups";

export interface ListRef {
  /** Replaces the filter text and asks for the items again. */
  setFilter(text: string): void;
}

export interface ListProps<T> {
  /** The items, or a function of the filter text that may answer later. */
  items: ListItems<T>;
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

export function List<T>(props: ListProps<T>): JSX.Element {
  const i18n = useI18n();
  const [filter, setFilterText] = createSignal("");
  const [reload, setReload] = createSignal(0);
  const source = createListSource(() => props.items, filter, reload);
  const loading = source.loading;

  // While a new answer loads, the last one stays as it was shown, so rows do not jump under the pointer.
  const matched = createMemo(() =>
    props.prefiltered
      ? [...source.items()]
      : fuzzyFilter(source.filter(), source.items(), (item) => filterText(item, props.filterKeys)),
  );
  const groups = createMemo(() => groupItems(matched(), props));
  const flat = createMemo(() => groups().flatMap((g) => g.items));
  const highlight = createListHighlight({
    rows: flat,
    filter: source.filter,
    loading,
    key: (item) => props.key(item),
    highlight: (items, text) => props.highlight?.(items, text),
    noInitialSelection: () => props.noInitialSelection ?? false,
    choose: (item) => props.onSelect?.(item),
  });
  const active = highlight.active;

  const changeFilter = (text: string) => {
    batch(() => {
      setFilterText(text);
      setReload((n) => n + 1);
      highlight.forgetEnter();
    });
    props.onFilter?.(text);
  };

  // A highlighted row is one the user can see.
  createEffect(
    on([active, loading], ([key, busy]) => {
      if (key === undefined || busy) return;
      queueMicrotask(() =>
        root?.querySelector(`[data-slot="list-item"][data-active]`)?.scrollIntoView?.({ block: "nearest" }),
      );
    }),
  );

  const onKeyDown = (event: KeyboardEvent) => {
    props.onKeyEvent?.(event, highlight.activeItem());
    if (event.defaultPrevented) return;
    const ctrlOnly = event.ctrlKey && !event.altKey && !event.metaKey;
    const key = event.key.toLowerCase();
    if (event.key === "Enter") {
      // Enter also ends an input method's composition; that one is not a choice.
      if (event.isComposing || event.keyCode === 229) return;
      if (highlight.enter()) event.preventDefault();
    } else if (event.key === "ArrowDown" || (ctrlOnly && key === "n")) {
      event.preventDefault();
      highlight.move(1);
    } else if (event.key === "ArrowUp" || (ctrlOnly && key === "p")) {
      event.preventDefault();
      highlight.move(-1);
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
                  {(header) => <div data-slot="list-group-header">{header()(group)}</div>}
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
                          if (!isActive()) highlight.point(key());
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
