// What every benchmark that sets a path against its floor shares: the two
// sides run in alternating order (neither always gets the warmer caches or
// the quieter moment), and the comparison checks the floor itself. A floor
// that costs more than its path does work the path does not, or lacks a
// shortcut the path takes: its ratio would steer the work wrong, so it is
// reported as broken instead of printed.
//
// Self-check: with HALVI_BENCH_SELF_CHECK=1 every floor counts as doing its
// path's work on top of its own (each round's floor figure plus its path's),
// the very fault the check is for, so every benchmark must print "broken
// floor" for each of its ratios; a ratio printed then is a check that does
// not refuse.

/** How much slower than its path a floor may be before it counts as broken (timing noise). */
export const FLOOR_SLACK = 1.05;

/** Whether this run is the self-check, whose floors are made slower than their paths. */
export const SELF_CHECK = process.env.HALVI_BENCH_SELF_CHECK === "1";
/** A floor's figures as this run weighs them: in the self-check, each round's path added. */
export const slowed = (floor, path) => (SELF_CHECK ? floor.map((x, i) => x + path[i % path.length]) : floor);
if (SELF_CHECK) console.log("self-check: every floor also does its path's work, so every ratio must be refused");

/**
 * Runs `rounds` pairs of `path()` and `floor()` (each may be async), the
 * path first in even rounds and the floor first in odd ones; answers what
 * each side returned, round by round.
 */
export async function alternate(rounds, path, floor) {
  const out = { path: [], floor: [] };
  for (let i = 0; i < rounds; i++) {
    if (i % 2 === 0) {
      out.path.push(await path(i));
      out.floor.push(await floor(i));
    } else {
      out.floor.push(await floor(i));
      out.path.push(await path(i));
    }
  }
  return out;
}

export const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

/**
 * Compares two sides' costs (lower is better: times, bytes, calls) by their
 * medians. Answers { line, ratio, broken }: the line names both medians and
 * their ranges, then either the ratio path / floor (with the goal, when one
 * is given) or "broken floor: ..." when the floor's median is more than
 * FLOOR_SLACK times the path's. A `budget` is a limit, not work the path must
 * do, so a path under it is never a broken floor.
 */
export function compare(
  name,
  path,
  floor,
  { unit = "ms", digits = 1, goal, floorName = "floor", budget = false } = {},
) {
  floor = budget ? floor : slowed(floor, path);
  const p = median(path);
  const f = median(floor);
  const range = (xs) => `${Math.min(...xs).toFixed(digits)}-${Math.max(...xs).toFixed(digits)}`;
  const sides = `path ${p.toFixed(digits)} ${unit} (${range(path)}), ${floorName} ${f.toFixed(digits)} ${unit} (${range(floor)})`;
  const broken = !budget && f > p * FLOOR_SLACK;
  const ratio = p / f;
  const verdict = broken
    ? `broken floor: the ${floorName} costs ${(f / p).toFixed(2)}x its path, so it does work the path does not`
    : `ratio ${ratio.toFixed(2)}x${goal === undefined ? "" : ` (goal <= ${goal}x)`}`;
  return { line: `${name}: ${sides}  ${verdict}`, ratio, broken };
}

/** Prints compare()'s line and answers its result. */
export function report(name, path, floor, options) {
  const r = compare(name, path, floor, options);
  console.log(r.line);
  return r;
}

/**
 * Compares two sides measured in the same rounds by the median of the
 * rounds' own ratios (path / floor): a slow moment weighs on both sides of
 * its round, so the pairs cancel the drift that the medians of each side
 * keep. Answers and prints as report() does, with the ratios' range.
 */
export function reportPaired(name, path, floor, { unit = "ms", digits = 1, goal, floorName = "floor" } = {}) {
  floor = slowed(floor, path);
  const ratios = path.map((p, i) => p / floor[i]);
  const ratio = median(ratios);
  const range = (xs, d = digits) => `${Math.min(...xs).toFixed(d)}-${Math.max(...xs).toFixed(d)}`;
  const sides =
    `path ${median(path).toFixed(digits)} ${unit} (${range(path)}), ` +
    `${floorName} ${median(floor).toFixed(digits)} ${unit} (${range(floor)}), ${ratios.length} paired rounds`;
  const broken = ratio < 1 / FLOOR_SLACK;
  const verdict = broken
    ? `broken floor: the ${floorName} costs ${(1 / ratio).toFixed(2)}x its path (median of paired ratios, ${range(ratios, 2)}), so it does work the path does not`
    : `ratio ${ratio.toFixed(2)}x (median of paired ratios, ${range(ratios, 2)})${goal === undefined ? "" : ` (goal <= ${goal}x)`}`;
  const line = `${name}: ${sides}  ${verdict}`;
  console.log(line);
  return { line, ratio, broken };
}
