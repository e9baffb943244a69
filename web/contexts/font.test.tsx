import { cleanup, render } from "@solidjs/testing-library";
import { existsSync } from "node:fs";
import { join } from "node:path";
import { afterEach, describe, expect, it } from "vitest";
import { Font, FONT_FACES, fontFaceRules, preloadedFonts } from "./font";

afterEach(cleanup);

describe("Font", () => {
  it("declares every face with swap, from files that exist", () => {
    const rules = fontFaceRules().split("\n");
    const families = rules.map((rule) => /font-family: "([^"]+)"/.exec(rule)?.[1]);
    expect(new Set(families)).toEqual(
      new Set([
        "Inter",
        "Inter Fallback",
        "IBM Plex Mono",
        "IBM Plex Mono Fallback",
        "JetBrains Mono Nerd Font",
        "Fira Code Nerd Font",
        "Cascadia Code Nerd Font",
        "Hack Nerd Font",
        "Source Code Pro Nerd Font",
        "Inconsolata Nerd Font",
        "Roboto Mono Nerd Font",
        "Ubuntu Mono Nerd Font",
        "Iosevka Nerd Font",
        "GeistMono Nerd Font",
      ]),
    );
    for (const rule of rules) expect(rule).toContain("font-display: swap;");
    expect(rules.find((r) => r.includes('"Inter Fallback"'))).toContain(
      'src: local("Arial"); size-adjust: 100%; ascent-override: 97%; descent-override: 25%; line-gap-override: 1%;',
    );
    expect(rules.find((r) => r.includes('"IBM Plex Mono Fallback"'))).toContain('src: local("Courier New");');
    // Files outside the package come as "/@fs/" plus their absolute path.
    const file = (url: string) => {
      const path = url.split("?")[0]!;
      return path.startsWith("/@fs/") ? path.slice("/@fs".length) : join(process.cwd(), path);
    };
    for (const { files } of FONT_FACES) for (const [, url] of files) expect(existsSync(file(url)), url).toBe(true);
  });

  // A text in each script the locales write with: the faces whose ranges cover
  // it, by family. CJK, Thai and Arabic are left to the system's fonts.
  it.each([
    ["English", "e"],
    ["Polish", "ł"],
    ["Turkish", "ş"],
    ["Bosnian", "đ"],
    ["Russian", "Ж"],
  ])("Inter and IBM Plex Mono cover %s (%s)", (_, char) => {
    const code = char.codePointAt(0)!;
    const covers = (range: string) =>
      range.split(",").some((part) => {
        const [from, to] = part
          .replace(/U\+/g, "")
          .split("-")
          .map((hex) => parseInt(hex, 16));
        return code >= from! && code <= (to ?? from)!;
      });
    for (const family of ["Inter", "IBM Plex Mono"]) {
      const rules = fontFaceRules()
        .split("\n")
        .filter((rule) => rule.includes(`font-family: "${family}";`));
      const covering = rules.filter((rule) => covers(/unicode-range: ([^;]+);/.exec(rule)?.[1] ?? ""));
      expect(covering.length, `${family} for ${char}`).toBeGreaterThan(0);
    }
  });

  it("preloads Inter and regular IBM Plex Mono, except for a page opened from a file", () => {
    expect(preloadedFonts("http:")).toHaveLength(2);
    expect(preloadedFonts("file:")).toEqual([]);
    render(() => <Font />);
    const links = [...document.head.querySelectorAll<HTMLLinkElement>('link[rel="preload"]')];
    expect(links.map((l) => [l.as, l.crossOrigin])).toEqual([
      ["font", "anonymous"],
      ["font", "anonymous"],
    ]);
    expect(document.head.querySelector('style[data-component="font"]')).not.toBeNull();
    cleanup();
    expect(document.head.querySelector('style[data-component="font"]')).toBeNull();
  });
});
