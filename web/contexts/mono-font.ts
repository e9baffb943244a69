// The chosen monospace font as a CSS font stack. Each stack falls through to
// the bundled IBM Plex Mono, its metric-matched fallback and the system list.

export const DEFAULT_MONO_FONT = "jetbrains-mono";

const TAIL = [
  '"IBM Plex Mono"',
  '"IBM Plex Mono Fallback"',
  "ui-monospace",
  "SFMono-Regular",
  "Menlo",
  "Monaco",
  "Consolas",
  '"Liberation Mono"',
  '"Courier New"',
  "monospace",
];

const LEADING: Record<string, readonly string[]> = {
  "ibm-plex-mono": [],
  "cascadia-code": ["Cascadia Code Nerd Font", "Cascadia Code NF", "Cascadia Mono NF"],
  "fira-code": ["Fira Code Nerd Font", "FiraMono Nerd Font", "FiraMono Nerd Font Mono"],
  hack: ["Hack Nerd Font", "Hack Nerd Font Mono"],
  inconsolata: ["Inconsolata Nerd Font", "Inconsolata Nerd Font Mono"],
  "intel-one-mono": ["Intel One Mono Nerd Font", "IntoneMono Nerd Font", "IntoneMono Nerd Font Mono"],
  iosevka: ["Iosevka Nerd Font", "Iosevka Nerd Font Mono"],
  "jetbrains-mono": [
    "JetBrains Mono Nerd Font",
    "JetBrainsMono Nerd Font Mono",
    "JetBrainsMonoNL Nerd Font",
    "JetBrainsMonoNL Nerd Font Mono",
  ],
  "meslo-lgs": ["Meslo LGS Nerd Font", "MesloLGS Nerd Font", "MesloLGM Nerd Font"],
  "roboto-mono": ["Roboto Mono Nerd Font", "RobotoMono Nerd Font", "RobotoMono Nerd Font Mono"],
  "source-code-pro": ["Source Code Pro Nerd Font", "SauceCodePro Nerd Font", "SauceCodePro Nerd Font Mono"],
  "ubuntu-mono": ["Ubuntu Mono Nerd Font", "UbuntuMono Nerd Font", "UbuntuMono Nerd Font Mono"],
  "geist-mono": ["GeistMono Nerd Font", "GeistMono Nerd Font Mono"],
};

export const MONO_FONTS: readonly string[] = Object.keys(LEADING);

export function monoFontFamily(font?: string): string {
  const leading =
    (font !== undefined && Object.prototype.hasOwnProperty.call(LEADING, font) ? LEADING[font] : undefined) ??
    LEADING[DEFAULT_MONO_FONT] ??
    [];
  return [...leading.map((name) => `"${name}"`), ...TAIL].join(", ");
}
