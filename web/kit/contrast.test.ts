// Every text and boundary the interface draws, read in every theme and scheme
// the settings offer, from the theme's own values.
import { describe, expect, test } from "vitest";
import { THEMES } from "./theme";

/** The relative luminance of a "#rgb" or "#rrggbb" colour. */
function luminance(hex: string): number {
  let h = hex.replace("#", "");
  if (h.length === 3) h = [...h].map((c) => c + c).join("");
  const [r, g, b] = [0, 2, 4].map((i) => parseInt(h.slice(i, i + 2), 16) / 255);
  const linear = (c: number) => (c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4);
  return 0.2126 * linear(r!) + 0.7152 * linear(g!) + 0.0722 * linear(b!);
}
const ratio = (a: string, b: string) => {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi! + 0.05) / (lo! + 0.05);
};

/** `over` with `tint` laid on it at `percent`, as CSS's color-mix in sRGB. */
function mix(tint: string, percent: number, over: string): string {
  const rgb = (hex: string) => {
    let h = hex.replace("#", "");
    if (h.length === 3) h = [...h].map((c) => c + c).join("");
    return [0, 2, 4].map((i) => parseInt(h.slice(i, i + 2), 16));
  };
  const [a, b] = [rgb(tint), rgb(over)];
  return (
    "#" +
    a
      .map((c, i) =>
        Math.round((c * percent + b[i]! * (100 - percent)) / 100)
          .toString(16)
          .padStart(2, "0"),
      )
      .join("")
  );
}

const SURFACES = [
  "--background-base",
  "--background-strong",
  "--background-stronger",
  "--surface-raised-stronger-non-alpha",
] as const;
// A list's highlighted row: the accent tint on the dialog's surface (kit.css).
const HIGHLIGHTED_ROW = { tint: "--accent-base", percent: 18, over: "--surface-raised-stronger-non-alpha" } as const;
type Ground = `--${string}` | typeof HIGHLIGHTED_ROW;
// [what is drawn, its colour, on which backgrounds, the least ratio]
const PAIRS: [string, `--${string}`, readonly Ground[], number][] = [
  ["titles and values", "--text-strong", SURFACES, 4.5],
  ["body text", "--text-base", SURFACES, 4.5],
  ["descriptions, headings, categories", "--text-weak", SURFACES, 4.5],
  ["error text", "--danger-base", ["--surface-raised-stronger-non-alpha", "--background-base"], 4.5],
  ["a primary button's and a highlighted row's text", "--text-on-accent", ["--accent-base"], 4.5],
  ["a danger button's text", "--text-on-danger", ["--danger-base"], 4.5],
  ["focus rings and highlighted rows", "--accent-base", SURFACES, 3],
  ["switch tracks, field frames and dividers", "--border-strong", SURFACES, 3],
  ["an unreachable server's name and status", "--text-weak", ["--surface-raised-stronger-non-alpha"], 4.5],
  ["an unreachable server's name and status, highlighted", "--text-base", [HIGHLIGHTED_ROW], 4.5],
];
const groundName = (bg: Ground) => (typeof bg === "string" ? bg : `${bg.tint} ${bg.percent}% over ${bg.over}`);

describe("contrast", () => {
  const cases = Object.entries(THEMES).flatMap(([id, theme]) =>
    (["light", "dark"] as const).flatMap((mode) =>
      PAIRS.flatMap(([what, fg, backgrounds, least]) =>
        backgrounds.map((ground) => ({ id, mode, what, fg, bg: groundName(ground), ground, least, vars: theme[mode] })),
      ),
    ),
  );
  test.each(cases)("$id $mode: $what ($fg on $bg) at least $least:1", ({ fg, bg, ground, least, vars }) => {
    const colour = vars[fg];
    const back =
      typeof ground === "string"
        ? vars[ground]
        : vars[ground.tint] && vars[ground.over] && mix(vars[ground.tint]!, ground.percent, vars[ground.over]!);
    expect(colour, `${fg} is set`).toBeDefined();
    expect(back, `${bg} is set`).toBeDefined();
    expect(ratio(colour!, back!)).toBeGreaterThanOrEqual(least);
  });

  test.each([
    ["#000", "#fff", 21],
    ["#fff", "#fff", 1],
    ["#777777", "#ffffff", 4.48],
  ])("the ratio of %s on %s is %d", (a, b, expected) => {
    expect(ratio(a, b)).toBeCloseTo(expected, 2);
  });

  test.each([
    ["#ffffff", 0, "#000000", "#000000"],
    ["#ffffff", 100, "#000000", "#ffffff"],
    ["#2a67e0", 18, "#ffffff", "#d9e4f9"],
  ])("%s at %d%% over %s is %s", (tint, percent, over, expected) => {
    expect(mix(tint, percent, over)).toBe(expected);
  });
});
