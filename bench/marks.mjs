// What the whole-process benchmarks share: the two bench targets (the bare
// window and the marks library preloaded into the programs under test) and
// reading the marks the library wrote.
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";

// HALVI_BENCH_BUILD: the build with the two bench targets (default build-bench/).
export const BENCH = process.env.HALVI_BENCH_BUILD ?? new URL("../build-bench", import.meta.url).pathname;
export const MARKS_LIB = join(BENCH, "bench", "libhalvi_startup_marks.so");
export const BARE = join(BENCH, "bench", "halvi_bare_window");

/** The marks of one run: name → wall-clock ms. */
export function marks(file) {
  if (!existsSync(file)) return {};
  return Object.fromEntries(
    readFileSync(file, "utf8")
      .trim()
      .split("\n")
      .map((l) => l.split(" "))
      .map(([k, v]) => [k, Number(v)]),
  );
}
