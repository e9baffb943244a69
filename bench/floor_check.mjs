// What every benchmark that sets a path against its floor shares: the two
// sides run in alternating order (neither always gets the warmer caches or
// the quieter moment), and the comparison checks the floor itself. A floor
// that costs more than its path does work the path does not, or lacks a
// shortcut the path takes: its ratio would steer the work wrong, so it is
// reported as broken instead of printed.

/** How much slower than its path a floor may be before it counts as broken (timing noise). */
export const FLOOR_SLACK = 1.05;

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
