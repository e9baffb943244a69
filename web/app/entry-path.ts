/** Which bundle a page at `pathname` loads: only "/loading" itself is the loading view. */
export function entryFor(pathname: string): "loading" | "app" {
  return pathname === "/loading" ? "loading" : "app";
}
