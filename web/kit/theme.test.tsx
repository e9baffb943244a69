import { cleanup, render } from "@solidjs/testing-library";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { readStoredColorScheme, ThemeProvider, useTheme } from "./theme";

type Theme = ReturnType<typeof useTheme>;

function mount(props: Parameters<typeof ThemeProvider>[0] = {}): Theme {
  let theme!: Theme;
  const Grab = () => {
    theme = useTheme();
    return null;
  };
  render(() => (
    <ThemeProvider {...props}>
      <Grab />
    </ThemeProvider>
  ));
  return theme;
}

const root = () => document.documentElement;

beforeEach(() => {
  localStorage.clear();
  const preload = document.createElement("style");
  preload.id = "qz-theme-preload";
  document.head.append(preload);
});
afterEach(() => {
  cleanup();
  document.head.innerHTML = "";
  vi.restoreAllMocks();
});

describe("Theme", () => {
  it.each([
    ["light", "light"],
    ["system", "system"],
    ["dark", "dark"],
    ["purple", "dark"],
    [null, "dark"],
  ])("reads a stored colour scheme %j as %j", (stored, scheme) => {
    if (stored !== null) localStorage.setItem("ostrapod-color-scheme", stored);
    expect(readStoredColorScheme()).toBe(scheme);
  });

  it.each([
    ["nothing stored", null, "intellij-idea"],
    ["a theme that no longer exists", "no-such-theme", "intellij-idea"],
  ])("with %s, the default theme is current at mount, cached sheets go, the preload is replaced", (_n, stored, id) => {
    if (stored) localStorage.setItem("ostrapod-theme-id", stored);
    localStorage.setItem("ostrapod-theme-css-light", "--x: 1;");
    localStorage.setItem("ostrapod-theme-css-dark", "--x: 2;");
    mount({ defaultTheme: "intellij-idea", defaultScheme: "light" });
    expect(localStorage.getItem("ostrapod-theme-id")).toBe(id);
    expect(localStorage.getItem("ostrapod-color-scheme")).toBe("light");
    expect(localStorage.getItem("ostrapod-theme-css-light")).toBeNull();
    expect(localStorage.getItem("ostrapod-theme-css-dark")).toBeNull();
    expect(document.getElementById("qz-theme-preload")).toBeNull();
    expect(root().getAttribute("data-theme")).toBe(id);
    expect(root().getAttribute("data-color-scheme")).toBe("light");
    expect(document.getElementById("qz-theme")!.textContent).toContain("--background-base: #eef1f5;");
  });

  it("keeps a theme chosen before a restart current after it", () => {
    mount({ defaultTheme: "intellij-idea", defaultScheme: "dark" }).setTheme("qz-2");
    cleanup();
    const theme = mount({ defaultTheme: "intellij-idea", defaultScheme: "dark" });
    expect(theme.themeId()).toBe("qz-2");
    expect(root().getAttribute("data-theme")).toBe("qz-2");
    expect(localStorage.getItem("ostrapod-theme-css-dark")).toMatch(/^--background-base: #131010;/);
  });

  it("caches the sheets of another theme for the next start and keeps the stored choices", () => {
    const theme = mount({ defaultTheme: "intellij-idea", defaultScheme: "dark" });
    theme.setTheme("qz-2");
    theme.setColorScheme("light");
    expect(localStorage.getItem("ostrapod-theme-id")).toBe("qz-2");
    expect(localStorage.getItem("ostrapod-color-scheme")).toBe("light");
    expect(localStorage.getItem("ostrapod-theme-css-light")).toMatch(/^--background-base: #f8f7f7;/);
    expect(localStorage.getItem("ostrapod-theme-css-dark")).toMatch(/^--background-base: #131010;/);
    expect(root().getAttribute("data-theme")).toBe("qz-2");
    expect(root().getAttribute("data-color-scheme")).toBe("light");
    // Dark islands keep the dark variables whatever the page's mode.
    expect(document.getElementById("qz-theme")!.textContent).toMatch(
      /\[data-theme-island="dark"\] \{ color-scheme: dark; --text-mix-blend-mode: plus-lighter; --background-base: #131010;/,
    );
    theme.setTheme("no-such-theme");
    expect(theme.themeId()).toBe("qz-2");
  });

  it("follows the system's preference in the system scheme", () => {
    let dark = true;
    const listeners: (() => void)[] = [];
    vi.spyOn(window, "matchMedia").mockImplementation(
      () =>
        ({
          get matches() {
            return dark;
          },
          addEventListener: (_: string, f: () => void) => listeners.push(f),
          removeEventListener: () => {},
        }) as unknown as MediaQueryList,
    );
    const theme = mount({ defaultScheme: "system" });
    expect(theme.mode()).toBe("dark");
    expect(root().getAttribute("data-color-scheme")).toBe("dark");
    dark = false;
    listeners.forEach((f) => f());
    expect(root().getAttribute("data-color-scheme")).toBe("light");
    expect(localStorage.getItem("ostrapod-color-scheme")).toBe("system");
  });
});

describe("the preload's fallback colours", () => {
  // The preload is a classic script and cannot import the theme table, so the two copies are compared here.
  it("equal the default theme's first variables in both schemes", async () => {
    const { readFileSync } = await import("node:fs");
    const { THEMES } = await import("./theme");
    const source = readFileSync("public/qz-theme-preload.js", "utf8");
    for (const [name, scheme] of [
      ["LIGHT", "light"],
      ["DARK", "dark"],
    ] as const) {
      const block = new RegExp(`var ${name} = (\\{[^}]*\\})`).exec(source)?.[1];
      expect(block, name).toBeDefined();
      const fallbacks = JSON.parse(block!.replace(/,\s*\}/, "}")) as Record<string, string>;
      const theme = THEMES["intellij-idea"]![scheme];
      for (const [key, value] of Object.entries(fallbacks))
        expect(theme[key as keyof typeof theme], `${scheme} ${key}`).toBe(value);
    }
  });
});
