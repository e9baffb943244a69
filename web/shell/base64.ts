// Base64 in its two alphabets: standard for bytes on the JSON bridge and for
// credentials, unpadded base64url for text in route segments.
const utf8 = new TextEncoder();

export function bytesToBase64(bytes: Uint8Array): string {
  let out = "";
  // Chunked so that large bodies do not overflow the argument list.
  for (let i = 0; i < bytes.length; i += 0x8000) out += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(out);
}

export function base64ToBytes(text: string): Uint8Array {
  const raw = atob(text);
  const bytes = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
  return bytes;
}

/** Base64 of the UTF-8 bytes, so any user name or password can be sent. */
export function base64Utf8(text: string): string {
  return bytesToBase64(utf8.encode(text));
}

/** The route-segment codec: unpadded base64url of UTF-8 text. */
export function base64Encode(text: string): string {
  return base64Utf8(text).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
}

/** Throws on anything that is not unpadded base64url of valid UTF-8. */
export function base64Decode(segment: string): string {
  if (!/^[A-Za-z0-9_-]*$/.test(segment) || segment.length % 4 === 1) throw new Error("Invalid base64url text");
  const bytes = base64ToBytes(segment.replace(/-/g, "+").replace(/_/g, "/"));
  return new TextDecoder("utf-8", { fatal: true }).decode(bytes);
}
