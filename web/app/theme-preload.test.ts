import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";

import SOURCE from "../public/qz-theme-preload.js?raw";

const run = () => new Function(SOURCE)();

function stubMedia(prefersDark: boolean) {
  vi.stubGlobal("matchMedia", (query: string) => ({
    matches: query === "(prefers-color-scheme: dark)" && prefersDark,
  }));
}

const style = () => document.getElementById("qz-theme-preload")?.textContent ?? "";
const rootRule = () => style().split("\n")[0]!;
const islandRule = () => style().split("\n")[1]!;

beforeEach(() => {
  localStorage.clear();
  document.head.innerHTML = "";
  document.documentElement.removeAttribute("data-theme");
  document.documentElement.removeAttribute("data-color-scheme");
});
afterEach(() => vi.unstubAllGlobals());

describe("theme preload", () => {
  // stored theme id × stored colour scheme × the system preference
  const cases: [string | null, string | null, boolean, string, "light" | "dark"][] = [
    [null, null, false, "qz-2", "dark"],
    [null, "light", true, "qz-2", "light"],
    ["qz-2", "dark", false, "qz-2", "dark"],
    ["ocean", "system", true, "ocean", "dark"],
    ["ocean", "system", false, "ocean", "light"],
    ["ocean", "sepia", false, "ocean", "dark"],
    ["qz-1", "light", false, "qz-2", "light"],
    ["qz-1", "system", true, "qz-2", "dark"],
  ];
  test.each(cases)("theme %s, scheme %s, system dark %s → %s %s", (id, scheme, prefersDark, theme, mode) => {
    if (id !== null) localStorage.setItem("ostrapod-theme-id", id);
    if (scheme !== null) localStorage.setItem("ostrapod-color-scheme", scheme);
    stubMedia(prefersDark);
    run();
    expect(document.documentElement.dataset.theme).toBe(theme);
    expect(document.documentElement.dataset.colorScheme).toBe(mode);
    const dark = mode === "dark";
    expect(rootRule()).toContain(
      `:root { color-scheme: ${mode}; --text-mix-blend-mode: ${dark ? "plus-lighter" : "multiply"};`,
    );
    expect(rootRule()).toContain(dark ? "--background-base: #2b2d30;" : "--background-base: #eef1f5;");
    expect(rootRule()).toContain(dark ? "--text-strong: #dfe1e5;" : "--text-strong: #20242b;");
    // The island is dark whatever the page's mode.
    expect(islandRule()).toContain(
      '[data-theme-island="dark"] { color-scheme: dark; --text-mix-blend-mode: plus-lighter;',
    );
    expect(islandRule()).toContain("--background-base: #2b2d30;");
    expect(localStorage.getItem("ostrapod-theme-id")).toBe(id === "qz-1" ? "qz-2" : id);
  });

  test("the retired theme drops both cached sheets; another theme keeps and uses them", () => {
    stubMedia(false);
    for (const id of ["qz-1", "ocean"]) {
      localStorage.setItem("ostrapod-theme-id", id);
      localStorage.setItem("ostrapod-color-scheme", "light");
      localStorage.setItem("ostrapod-theme-css-light", "--background-base: #123456;");
      localStorage.setItem("ostrapod-theme-css-dark", "--background-base: #654321;");
      run();
      const kept = id !== "qz-1";
      expect(localStorage.getItem("ostrapod-theme-css-light") !== null).toBe(kept);
      expect(localStorage.getItem("ostrapod-theme-css-dark") !== null).toBe(kept);
      expect(rootRule().includes("#123456")).toBe(kept);
      expect(islandRule().includes("#654321")).toBe(kept);
      expect(rootRule().includes("#eef1f5")).toBe(!kept);
    }
  });

  test("a stored sheet stays style text: markup in it creates no element and runs nothing", () => {
    stubMedia(false);
    const hostile = '--x: 1; } </style><img src=x onerror="window.__ran=1"><style> :root {';
    localStorage.setItem("ostrapod-color-scheme", "dark");
    localStorage.setItem("ostrapod-theme-css-dark", hostile);
    run();
    expect(style()).toContain(hostile);
    expect(document.querySelectorAll("img")).toHaveLength(0);
    expect(document.head.children).toHaveLength(1);
    expect((window as { __ran?: number }).__ran).toBeUndefined();
  });

  test("an existing preload style element is reused", () => {
    stubMedia(false);
    const existing = document.createElement("style");
    existing.id = "qz-theme-preload";
    existing.textContent = "stale";
    document.head.appendChild(existing);
    run();
    expect(document.querySelectorAll("#qz-theme-preload")).toHaveLength(1);
    expect(document.getElementById("qz-theme-preload")).toBe(existing);
    expect(existing.textContent).toContain(":root { color-scheme: dark;");
  });

  test("storage that refuses access leaves the defaults", () => {
    stubMedia(false);
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("denied");
    });
    run();
    expect(document.documentElement.dataset.theme).toBe("qz-2");
    expect(document.documentElement.dataset.colorScheme).toBe("dark");
    vi.restoreAllMocks();
  });
});
