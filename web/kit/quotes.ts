// Quoting a text the way each language does, for messages that name what the
// user typed. Keyed by the primary language subtag of the locale's tag.
const QUOTES: Record<string, readonly [string, string]> = {
  en: ["“", "”"],
  de: ["„", "“"],
  da: ["»", "«"],
  nb: ["«", "»"],
  fr: ["« ", " »"],
  es: ["«", "»"],
  pt: ["“", "”"],
  pl: ["„", "”"],
  bs: ["„", "“"],
  ru: ["«", "»"],
  tr: ["“", "”"],
  ar: ["«", "»"],
  th: ["“", "”"],
  ko: ["‘", "’"],
  ja: ["「", "」"],
  zh: ["“", "”"],
};
// Traditional Chinese writes corner brackets.
const BY_TAG: Record<string, readonly [string, string]> = { "zh-Hant": ["「", "」"] };

export function quote(text: string, tag: string): string {
  const [open, close] = BY_TAG[tag] ?? QUOTES[tag.split("-")[0]!.toLowerCase()] ?? QUOTES.en!;
  return `${open}${text}${close}`;
}

/**
 * The dictionary's prefix and suffix around the quoted text. A blank joins the
 * prefix only where the prefix does not end in its own space or a full-width
 * colon, and the suffix brings its own spacing.
 */
export function aroundQuoted(prefix: string, quoted: string, suffix: string): string {
  const joiner = prefix === "" || /[\s：:]$/.test(prefix) ? "" : " ";
  return `${prefix}${joiner}${quoted}${suffix}`;
}
