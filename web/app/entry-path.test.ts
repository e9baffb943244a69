import { expect, test } from "vitest";
import { entryFor } from "./entry-path";

test.each([
  ["/loading", "loading"],
  ["/", "app"],
  ["/loading/", "app"],
  ["/loadings", "app"],
  ["/L2hvbWU", "app"],
  ["/L2hvbWU/session/abc", "app"],
  ["/structure", "app"],
  ["/memory-bank", "app"],
])("%s loads the %s bundle", (path, bundle) => {
  expect(entryFor(path)).toBe(bundle);
});

test("a query does not change the choice", () => {
  expect(entryFor(new URL("halvi://localhost/loading?phase=x").pathname)).toBe("loading");
});
