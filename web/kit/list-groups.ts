// A list's rows in their groups: the items matched to the filter text, then
// grouped by category in the order the groups are sorted.
export interface ListGroup<T> {
  category: string;
  items: T[];
}

export interface Grouping<T> {
  groupBy?: (item: T) => string;
  sortGroupsBy?: (a: ListGroup<T>, b: ListGroup<T>) => number;
}

/** The items in one group without a `groupBy`, else one group per category in first-seen (or sorted) order. */
export function groupItems<T>(items: readonly T[], grouping: Grouping<T>): ListGroup<T>[] {
  const groupBy = grouping.groupBy;
  if (!groupBy) return [{ category: "", items: [...items] }];
  const byCategory = new Map<string, T[]>();
  for (const item of items) {
    const category = groupBy(item);
    const list = byCategory.get(category);
    if (list) list.push(item);
    else byCategory.set(category, [item]);
  }
  const result = [...byCategory].map(([category, items]) => ({ category, items }));
  if (grouping.sortGroupsBy) result.sort(grouping.sortGroupsBy);
  return result;
}

/** The text of an item the filter is matched against: the named members joined by a blank, or the item itself. */
export function filterText<T>(item: T, keys: readonly string[] | undefined): string {
  if (!keys) return String(item);
  return keys.map((k) => String((item as Record<string, unknown>)[k] ?? "")).join(" ");
}
