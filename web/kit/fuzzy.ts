import fuzzysort from "fuzzysort";

/** The items whose text matches `filter` fuzzily and without regard to case, best first. */
export function fuzzyFilter<T>(filter: string, items: readonly T[], text: (item: T) => string): T[] {
  const query = filter.trim();
  if (!query) return [...items];
  // Any in-order match counts; the library's default threshold drops
  // abbreviations such as "rdme" for "readme.md".
  return fuzzysort.go(query, items, { key: (item) => text(item), threshold: 0 }).map((result) => result.obj);
}
