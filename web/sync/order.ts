// Ordering helpers of the mirrored lists.
//
// Id order: the sidecar's ids are a kind prefix, "_" and a time-ordered part,
// so ids sort oldest first. Lists kept "sorted by id" are therefore oldest
// first, and wherever the newest sessions are wanted (the sidebar's fetch,
// ties in the trim) the larger id wins.
export interface Found {
  found: boolean;
  index: number;
}

export const SortedSearch = {
  /** Binary search over `list` sorted by `key`; `index` is the insertion point when not found. */
  search<T>(list: readonly T[], id: string, key: (item: T) => string): Found {
    let lo = 0;
    let hi = list.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      // lint-ok: lo <= mid < hi <= list.length
      const k = key(list[mid]!);
      if (k === id) return { found: true, index: mid };
      if (k < id) lo = mid + 1;
      else hi = mid;
    }
    return { found: false, index: lo };
  },
  /** Inserts (or replaces) `item` at its sorted place in `list`, in place. */
  insert<T>(list: T[], item: T, key: (item: T) => string): number {
    const at = SortedSearch.search(list, key(item), key);
    if (at.found) list[at.index] = item;
    else list.splice(at.index, 0, item);
    return at.index;
  },
};

export const byId = (item: { id: string }): string => item.id;

/** Newest id first: the order in which the sidecar's ids count as recent. */
export function newestIdFirst(a: string, b: string): number {
  return a < b ? 1 : a > b ? -1 : 0;
}

type Timed = { id: string; time?: { created?: unknown }; created?: unknown };

function createdOf(item: Timed): number | undefined {
  const t = item.time?.created ?? item.created;
  return typeof t === "number" ? t : undefined;
}

function textOrder(a: string, b: string): number {
  return a < b ? -1 : a > b ? 1 : 0;
}

function compareMessages(a: Timed, b: Timed): number {
  const ta = createdOf(a) ?? 0;
  const tb = createdOf(b) ?? 0;
  return ta !== tb ? ta - tb : textOrder(a.id, b.id);
}

function compareParts(a: Timed, b: Timed): number {
  const ta = createdOf(a);
  const tb = createdOf(b);
  if (ta === undefined) return tb === undefined ? 0 : 1;
  if (tb === undefined) return -1;
  return ta !== tb ? ta - tb : textOrder(a.id, b.id);
}

/** First position whose item sorts after `item`, else the end. */
function placeOf<T extends Timed>(list: readonly T[], item: T, compare: (a: Timed, b: Timed) => number): number {
  const at = list.findIndex((other) => compare(other, item) > 0);
  return at < 0 ? list.length : at;
}

export const MessageOrder = {
  compare: compareMessages,
  index(list: readonly { id: string }[], id: string): number {
    return list.findIndex((item) => item.id === id);
  },
  /** First position whose item sorts after `item`, else the end. */
  place: <T extends Timed>(list: readonly T[], item: T): number => placeOf(list, item, compareMessages),
  boundary(list: readonly { id: string }[], id: string): number {
    const at = MessageOrder.index(list, id);
    return at < 0 ? list.length : at;
  },
  part: compareParts,
  piece: <T extends Timed>(list: readonly T[], item: T): number => placeOf(list, item, compareParts),
};

/** Puts `item` in `list` in place: replaces the entry with its id, else inserts it at `place`. */
export function upsertOrdered<T extends Timed>(
  list: T[],
  item: T,
  place: (list: readonly T[], item: T) => number,
): void {
  const at = MessageOrder.index(list, item.id);
  if (at >= 0) list[at] = item;
  else list.splice(place(list, item), 0, item);
}
