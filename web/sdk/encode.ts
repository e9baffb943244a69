// Text codings the client puts on the wire.
import { base64Utf8 } from "../shell/base64";

const UNRESERVED = /[A-Za-z0-9\-_.!~*'()]/;
const HEX = "0123456789ABCDEF";
const utf8 = new TextEncoder();

/** Every UTF-8 byte except letters, digits and - _ . ! ~ * ' ( ) becomes %XX. */
export function percentEncode(text: string): string {
  // encodeURIComponent keeps exactly those characters, but throws on a lone surrogate.
  try {
    return encodeURIComponent(text);
  } catch {
    return percentEncodeBytes(text);
  }
}

function percentEncodeBytes(text: string): string {
  let out = "";
  for (const ch of text) {
    if (ch.length === 1 && UNRESERVED.test(ch)) {
      out += ch;
      continue;
    }
    // TextEncoder turns a lone surrogate into U+FFFD instead of throwing.
    for (const byte of utf8.encode(ch)) out += "%" + HEX[byte >> 4] + HEX[byte & 15];
  }
  return out;
}

export function basicAuthorization(username: string, password: string): string {
  return "Basic " + base64Utf8(`${username}:${password}`);
}

// Printable 7-bit text goes as it is; anything else (non-ASCII, or control
// characters a header value cannot hold) is percent-encoded whole.
export function directoryHeader(directory: string): string {
  // The server decodes the header, so a "%" must be encoded too.
  return /^[\x20-\x7e]*$/.test(directory) && !directory.includes("%") ? directory : percentEncode(directory);
}
