// Looking texts up by key and filling their {{ name }} placeholders.

export type Dictionary = Readonly<Record<string, string>>;
// Any value; it is shown as its text.
export type Params = Readonly<Record<string, unknown>>;

const PLACEHOLDER = /\{\{\s*([^{}\s]+)\s*\}\}/g;

const given = (params: Params, name: string): boolean => Object.hasOwn(params, name) && params[name] !== undefined;

/** Replaces the placeholders of the given parameters; the others stay as they are. */
export function fill(text: string, params?: Params): string {
  if (!params || !text.includes("{{")) return text;
  return text.replace(PLACEHOLDER, (whole, name: string) => (given(params, name) ? String(params[name]) : whole));
}

/** Replaces every placeholder, a missing parameter with an empty text. */
export function fillAll(text: string, params: Params): string {
  if (!text.includes("{{")) return text;
  return text.replace(PLACEHOLDER, (_, name: string) => (given(params, name) ? String(params[name]) : ""));
}

/** The text of a key (a leading "." is ignored), or nothing when the dictionary lacks it. */
export function lookup(dictionary: Dictionary, key: string): string | undefined {
  // Read through the prototype chain (the locale's texts over English), but
  // never take an Object member such as "constructor" for a text.
  const text: unknown = (dictionary as Record<string, unknown>)[key.startsWith(".") ? key.slice(1) : key];
  return typeof text === "string" ? text : undefined;
}

export function translate(dictionary: Dictionary, key: string, params?: Params): string | undefined {
  const text = lookup(dictionary, key);
  return text === undefined ? undefined : fill(text, params);
}
