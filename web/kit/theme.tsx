// The theme provider. It owns the local-storage keys that the page's theme
// preload reads before any module runs, so the next start paints the right
// colours at once. A cached sheet is the list of variable declarations that
// the preload puts into its `:root` rule.
import { createEffect, createSignal, onCleanup } from "solid-js";
import { createSimpleContext } from "./context";

export const THEME_ID_KEY = "ostrapod-theme-id";
export const COLOR_SCHEME_KEY = "ostrapod-color-scheme";
export const THEME_CSS_KEYS = { light: "ostrapod-theme-css-light", dark: "ostrapod-theme-css-dark" } as const;
export const PRELOAD_STYLE_ID = "qz-theme-preload";
export const THEME_STYLE_ID = "qz-theme";
export const DEFAULT_THEME = "intellij-idea";

export type ColorScheme = "light" | "dark" | "system";
export type Mode = "light" | "dark";
type Variables = Record<`--${string}`, string>;

export interface ThemeDefinition {
  name: string;
  light: Variables;
  dark: Variables;
}

// The default theme's first seven variables are the preload's fallbacks.
export const THEMES: Record<string, ThemeDefinition> = {
  "intellij-idea": {
    name: "IntelliJ IDEA",
    light: {
      "--background-base": "#eef1f5",
      "--background-weak": "#f3f6fa",
      "--background-strong": "#fafbfd",
      "--background-stronger": "#fdfcfb",
      "--surface-raised-stronger-non-alpha": "#fff",
      "--text-base": "#344054",
      "--text-strong": "#20242b",
      "--text-weak": "#5f6370",
      "--border-base": "#d3d8e0",
      "--accent-base": "#2a67e0",
      "--danger-base": "#c13a42",
      "--success-base": "#208a3c",
      "--text-on-accent": "#ffffff",
      "--text-on-danger": "#ffffff",
      "--border-strong": "#7d838f",
    },
    dark: {
      "--background-base": "#2b2d30",
      "--background-weak": "#25272a",
      "--background-strong": "#1f2023",
      "--background-stronger": "#1f2023",
      "--surface-raised-stronger-non-alpha": "#3a3d41",
      "--text-base": "#bcbec4",
      "--text-strong": "#dfe1e5",
      "--text-weak": "#a8acb3",
      "--border-base": "#43454a",
      "--accent-base": "#548af7",
      "--danger-base": "#ff8a94",
      "--success-base": "#5fb865",
      "--text-on-accent": "#0e1320",
      "--text-on-danger": "#1a0a0c",
      "--border-strong": "#868a91",
    },
  },
  "qz-2": {
    name: "Halvi",
    light: {
      "--background-base": "#f8f7f7",
      "--background-weak": "#f1efee",
      "--background-strong": "#fdfcfc",
      "--background-stronger": "#ffffff",
      "--surface-raised-stronger-non-alpha": "#fff",
      "--text-base": "#4b4646",
      "--text-strong": "#211e1e",
      "--text-weak": "#6b6767",
      "--border-base": "#e2dfde",
      "--accent-base": "#b0620a",
      "--danger-base": "#c23a29",
      "--success-base": "#2f8f4e",
      "--text-on-accent": "#ffffff",
      "--text-on-danger": "#ffffff",
      "--border-strong": "#8a8584",
    },
    dark: {
      "--background-base": "#131010",
      "--background-weak": "#1b1818",
      "--background-strong": "#0d0b0b",
      "--background-stronger": "#0a0808",
      "--surface-raised-stronger-non-alpha": "#262222",
      "--text-base": "#b7b1b1",
      "--text-strong": "#f1ecec",
      "--text-weak": "#9a9494",
      "--border-base": "#2e2a2a",
      "--accent-base": "#f2a33a",
      "--danger-base": "#f06a5a",
      "--success-base": "#5cc480",
      "--text-on-accent": "#131010",
      "--text-on-danger": "#131010",
      "--border-strong": "#7a7272",
    },
  },
};

function storage(): Storage | undefined {
  try {
    return window.localStorage;
  } catch {
    return undefined;
  }
}

// Local storage is a cache here: when it refuses, the page still themes itself.
function write(key: string, value: string | null): void {
  try {
    if (value === null) storage()?.removeItem(key);
    else storage()?.setItem(key, value);
  } catch {
    // Quota or private mode.
  }
}

export function isColorScheme(value: unknown): value is ColorScheme {
  return value === "light" || value === "dark" || value === "system";
}

function readStored(key: string): string | undefined {
  try {
    return storage()?.getItem(key) ?? undefined;
  } catch {
    return undefined;
  }
}

/** The stored colour scheme; anything else counts as dark, as in the preload. */
export function readStoredColorScheme(): ColorScheme {
  const value = readStored(COLOR_SCHEME_KEY);
  return isColorScheme(value) ? value : "dark";
}

export function declarations(variables: Variables): string {
  return Object.entries(variables)
    .map(([name, value]) => `${name}: ${value};`)
    .join(" ");
}

function sheet(mode: Mode, variables: Variables, island: Variables): string {
  const rule = (m: Mode, vars: Variables) =>
    `color-scheme: ${m}; --text-mix-blend-mode: ${m === "dark" ? "plus-lighter" : "multiply"}; ${declarations(vars)}`;
  return `:root { ${rule(mode, variables)} }\n[data-theme-island="dark"] { ${rule("dark", island)} }`;
}

function prefersDark(): { matches: () => boolean; watch: (f: () => void) => () => void } {
  const query = typeof window.matchMedia === "function" ? window.matchMedia("(prefers-color-scheme: dark)") : undefined;
  return {
    matches: () => query?.matches ?? false,
    watch: (f) => {
      query?.addEventListener?.("change", f);
      return () => query?.removeEventListener?.("change", f);
    },
  };
}

export interface ThemeProps {
  defaultTheme?: string;
  defaultScheme?: ColorScheme;
}

export const { provider: ThemeProvider, use: useTheme } = createSimpleContext({
  name: "Theme",
  gate: false,
  init: (props: ThemeProps) => {
    const fallback = props.defaultTheme && THEMES[props.defaultTheme] ? props.defaultTheme : DEFAULT_THEME;
    // The default applies when no choice is stored; a stored one survives restarts.
    const chosen = readStored(THEME_ID_KEY);
    const [themeId, setThemeId] = createSignal(chosen && THEMES[chosen] ? chosen : fallback);
    const [colorScheme, setScheme] = createSignal<ColorScheme>(props.defaultScheme ?? "dark");
    const media = prefersDark();
    const [systemDark, setSystemDark] = createSignal(media.matches());
    onCleanup(media.watch(() => setSystemDark(media.matches())));

    write(THEME_ID_KEY, themeId());
    write(COLOR_SCHEME_KEY, colorScheme());

    const mode = (): Mode => {
      const scheme = colorScheme();
      return scheme === "system" ? (systemDark() ? "dark" : "light") : scheme;
    };

    createEffect(() => {
      const id = themeId();
      const theme = THEMES[id];
      if (!theme) return;
      const current = mode();
      // The default theme is what the preload draws without a sheet.
      write(THEME_CSS_KEYS.light, id === fallback ? null : declarations(theme.light));
      write(THEME_CSS_KEYS.dark, id === fallback ? null : declarations(theme.dark));
      let style = document.getElementById(THEME_STYLE_ID);
      if (!style) {
        style = document.createElement("style");
        style.id = THEME_STYLE_ID;
        document.head.append(style);
      }
      style.textContent = sheet(current, theme[current], theme.dark);
      document.getElementById(PRELOAD_STYLE_ID)?.remove();
      document.documentElement.dataset.theme = id;
      document.documentElement.dataset.colorScheme = current;
    });

    return {
      themeId,
      themes: () => Object.keys(THEMES),
      setTheme: (id: string) => {
        if (!THEMES[id]) return;
        setThemeId(id);
        write(THEME_ID_KEY, id);
      },
      colorScheme,
      mode,
      setColorScheme: (scheme: ColorScheme) => {
        if (!isColorScheme(scheme)) return;
        setScheme(scheme);
        write(COLOR_SCHEME_KEY, scheme);
      },
    };
  },
});
