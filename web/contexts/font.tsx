// The interface's fonts: Inter, IBM Plex Mono with metric-matched fallbacks,
// and the monospace families the font setting can pick. The patched symbol
// fonts these names stand for are not packaged; each name is given the plain
// font it is built from. Families with no packaged font (Intel One Mono,
// Meslo LGS) are left out, so their stacks fall through to IBM Plex Mono.
import { onCleanup, type JSX } from "solid-js";
import inter from "@fontsource-variable/inter/files/inter-latin-wght-normal.woff2?url";
import interLatinExt from "@fontsource-variable/inter/files/inter-latin-ext-wght-normal.woff2?url";
import interCyrillic from "@fontsource-variable/inter/files/inter-cyrillic-wght-normal.woff2?url";
import plex400 from "@fontsource/ibm-plex-mono/files/ibm-plex-mono-latin-400-normal.woff2?url";
import plex500 from "@fontsource/ibm-plex-mono/files/ibm-plex-mono-latin-500-normal.woff2?url";
import plex700 from "@fontsource/ibm-plex-mono/files/ibm-plex-mono-latin-700-normal.woff2?url";
import plexLatinExt400 from "@fontsource/ibm-plex-mono/files/ibm-plex-mono-latin-ext-400-normal.woff2?url";
import plexLatinExt500 from "@fontsource/ibm-plex-mono/files/ibm-plex-mono-latin-ext-500-normal.woff2?url";
import plexLatinExt700 from "@fontsource/ibm-plex-mono/files/ibm-plex-mono-latin-ext-700-normal.woff2?url";
import plexCyrillic400 from "@fontsource/ibm-plex-mono/files/ibm-plex-mono-cyrillic-400-normal.woff2?url";
import plexCyrillic500 from "@fontsource/ibm-plex-mono/files/ibm-plex-mono-cyrillic-500-normal.woff2?url";
import plexCyrillic700 from "@fontsource/ibm-plex-mono/files/ibm-plex-mono-cyrillic-700-normal.woff2?url";
import jetbrains_mono_400 from "@fontsource/jetbrains-mono/files/jetbrains-mono-latin-400-normal.woff2?url";
import jetbrains_mono_700 from "@fontsource/jetbrains-mono/files/jetbrains-mono-latin-700-normal.woff2?url";
import fira_code_400 from "@fontsource/fira-code/files/fira-code-latin-400-normal.woff2?url";
import fira_code_700 from "@fontsource/fira-code/files/fira-code-latin-700-normal.woff2?url";
import cascadia_code_400 from "@fontsource/cascadia-code/files/cascadia-code-latin-400-normal.woff2?url";
import cascadia_code_700 from "@fontsource/cascadia-code/files/cascadia-code-latin-700-normal.woff2?url";
import source_code_pro_400 from "@fontsource/source-code-pro/files/source-code-pro-latin-400-normal.woff2?url";
import source_code_pro_700 from "@fontsource/source-code-pro/files/source-code-pro-latin-700-normal.woff2?url";
import inconsolata_400 from "@fontsource/inconsolata/files/inconsolata-latin-400-normal.woff2?url";
import inconsolata_700 from "@fontsource/inconsolata/files/inconsolata-latin-700-normal.woff2?url";
import roboto_mono_400 from "@fontsource/roboto-mono/files/roboto-mono-latin-400-normal.woff2?url";
import roboto_mono_700 from "@fontsource/roboto-mono/files/roboto-mono-latin-700-normal.woff2?url";
import ubuntu_mono_400 from "@fontsource/ubuntu-mono/files/ubuntu-mono-latin-400-normal.woff2?url";
import ubuntu_mono_700 from "@fontsource/ubuntu-mono/files/ubuntu-mono-latin-700-normal.woff2?url";
import iosevka_400 from "@fontsource/iosevka/files/iosevka-latin-400-normal.woff2?url";
import iosevka_700 from "@fontsource/iosevka/files/iosevka-latin-700-normal.woff2?url";
import geist_mono_400 from "@fontsource/geist-mono/files/geist-mono-latin-400-normal.woff2?url";
import geist_mono_700 from "@fontsource/geist-mono/files/geist-mono-latin-700-normal.woff2?url";
import hack_400 from "@fonts-hack/hack-regular.woff2?url";
import hack_700 from "@fonts-hack/hack-bold.woff2?url";

export interface FontFace {
  family: string;
  /** Weight (or "min max" range), file address and, for a subset, its characters. */
  files: [number | string, string, string?][];
}

// The subsets the locales' scripts need beyond Latin: Polish, Turkish, Bosnian
// and the other Latin-script locales use Latin Extended, Russian Cyrillic. CJK,
// Thai and Arabic text falls through to the system's fonts.
export const LATIN =
  "U+0000-00FF,U+0131,U+0152-0153,U+02BB-02BC,U+02C6,U+02DA,U+02DC,U+0304,U+0308,U+0329,U+2000-206F,U+20AC,U+2122,U+2191,U+2193,U+2212,U+2215,U+FEFF,U+FFFD";
export const LATIN_EXT =
  "U+0100-02BA,U+02BD-02C5,U+02C7-02CC,U+02CE-02D7,U+02DD-02FF,U+0304,U+0308,U+0329,U+1D00-1DBF,U+1E00-1E9F,U+1EF2-1EFF,U+2020,U+20A0-20AB,U+20AD-20C4,U+2113,U+2C60-2C7F,U+A720-A7FF";
export const CYRILLIC = "U+0301,U+0400-045F,U+0490-0491,U+04B0-04B1,U+2116";

export const MONO_FACES: readonly FontFace[] = [
  {
    family: "JetBrains Mono Nerd Font",
    files: [
      [400, jetbrains_mono_400],
      [700, jetbrains_mono_700],
    ],
  },
  {
    family: "Fira Code Nerd Font",
    files: [
      [400, fira_code_400],
      [700, fira_code_700],
    ],
  },
  {
    family: "Cascadia Code Nerd Font",
    files: [
      [400, cascadia_code_400],
      [700, cascadia_code_700],
    ],
  },
  {
    family: "Hack Nerd Font",
    files: [
      [400, hack_400],
      [700, hack_700],
    ],
  },
  {
    family: "Source Code Pro Nerd Font",
    files: [
      [400, source_code_pro_400],
      [700, source_code_pro_700],
    ],
  },
  {
    family: "Inconsolata Nerd Font",
    files: [
      [400, inconsolata_400],
      [700, inconsolata_700],
    ],
  },
  {
    family: "Roboto Mono Nerd Font",
    files: [
      [400, roboto_mono_400],
      [700, roboto_mono_700],
    ],
  },
  {
    family: "Ubuntu Mono Nerd Font",
    files: [
      [400, ubuntu_mono_400],
      [700, ubuntu_mono_700],
    ],
  },
  {
    family: "Iosevka Nerd Font",
    files: [
      [400, iosevka_400],
      [700, iosevka_700],
    ],
  },
  {
    family: "GeistMono Nerd Font",
    files: [
      [400, geist_mono_400],
      [700, geist_mono_700],
    ],
  },
];

export const FONT_FACES: readonly FontFace[] = [
  {
    family: "Inter",
    files: [
      ["100 900", inter, LATIN],
      ["100 900", interLatinExt, LATIN_EXT],
      ["100 900", interCyrillic, CYRILLIC],
    ],
  },
  {
    family: "IBM Plex Mono",
    files: [
      [400, plex400, LATIN],
      [500, plex500, LATIN],
      [700, plex700, LATIN],
      [400, plexLatinExt400, LATIN_EXT],
      [500, plexLatinExt500, LATIN_EXT],
      [700, plexLatinExt700, LATIN_EXT],
      [400, plexCyrillic400, CYRILLIC],
      [500, plexCyrillic500, CYRILLIC],
      [700, plexCyrillic700, CYRILLIC],
    ],
  },
  ...MONO_FACES,
];

const FALLBACK_METRICS = "size-adjust: 100%; ascent-override: 97%; descent-override: 25%; line-gap-override: 1%;";

/** The face rules of every registered font. */
export function fontFaceRules(): string {
  const faces = FONT_FACES.flatMap(({ family, files }) =>
    files.map(
      ([weight, url, range]) =>
        `@font-face { font-family: "${family}"; src: url("${url}") format("woff2"); font-weight: ${weight}; font-style: normal;${range ? ` unicode-range: ${range};` : ""} font-display: swap; }`,
    ),
  );
  const fallbacks = [
    ["Inter Fallback", "Arial"],
    ["IBM Plex Mono Fallback", "Courier New"],
  ].map(
    ([family, local]) =>
      `@font-face { font-family: "${family}"; src: local("${local}"); ${FALLBACK_METRICS} font-display: swap; }`,
  );
  return [...faces, ...fallbacks].join("\n");
}

/** The files worth loading before first paint; none for a page opened from a file. */
export function preloadedFonts(protocol: string = location.protocol): string[] {
  return protocol === "file:" ? [] : [inter, plex400];
}

/** Declares the fonts in the document head for as long as it is mounted. */
export function Font(props: { children?: JSX.Element }): JSX.Element {
  const style = document.createElement("style");
  style.dataset.component = "font";
  style.textContent = fontFaceRules();
  const links = preloadedFonts().map((href) => {
    const link = document.createElement("link");
    Object.assign(link, { rel: "preload", href, as: "font", type: "font/woff2", crossOrigin: "anonymous" });
    return link;
  });
  document.head.append(style, ...links);
  onCleanup(() => [style, ...links].forEach((node) => node.remove()));
  return props.children;
}
