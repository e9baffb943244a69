// The one request engine behind every operation: routes a flat parameter
// record into path, query, headers and body by the operation's row, sends the
// request and reads the answer by its Content-Type.
import { percentEncode } from "./encode";
import { pathFields, SCOPE_QUERY, type OperationRow } from "./operations";
import { readEventStream, type StreamOptions } from "./sse";

/**
 * Sends a request. A fetch may also offer `direct`: the same send from the
 * URL and init the engine would make its Request of. The webview then makes
 * one request object instead of two (the page's, and fetch's own copy of
 * it), and the engine makes the call result's Request only when it is read.
 */
export interface FetchFn {
  (input: Request): Promise<Response>;
  direct?: (url: string, init: DirectInit) => Promise<Response>;
}

/** The init of a request the engine sends direct: its headers one record, redirects followed. */
export interface DirectInit extends RequestInit {
  method: string;
  /** Shared between requests: read, never changed. */
  headers: Readonly<Record<string, string>>;
  body: string | undefined;
  redirect: "follow";
  signal: AbortSignal | undefined;
}

export type ParseAs = "auto" | "json" | "text" | "blob" | "arrayBuffer" | "formData" | "stream";
export type ResponseStyle = "fields" | "data";
export type HeaderValue = string | number | boolean | null | undefined | readonly unknown[] | Record<string, unknown>;
export type HeaderInput = Record<string, HeaderValue>;

export interface EngineOptions {
  baseUrl?: string;
  headers?: HeaderInput;
  fetch?: FetchFn;
  signal?: AbortSignal;
  throwOnError?: boolean;
  responseStyle?: ResponseStyle;
  parseAs?: ParseAs;
}

export interface CallOptions extends EngineOptions, StreamOptions {
  /** Replaces the request engine for this call. */
  client?: RequestEngine;
}

export type Params = Record<string, unknown>;

export type CallResult<T = unknown> =
  | { data: T; error?: undefined; request: Request; response: Response }
  | { data?: undefined; error: unknown; request: Request; response?: Response };

export class QueryError extends Error {
  override name = "QueryError";
}

const PREFIXES = ["$body_", "$headers_", "$path_", "$query_"] as const;
type Slot = "body" | "headers" | "path" | "query";

interface Routed {
  path: Record<string, unknown>;
  query: Record<string, unknown>;
  headers: Record<string, unknown>;
  body: Record<string, unknown>;
  whole: { value: unknown } | undefined;
}

// What routing needs of a row, worked out once per row: its placeholders and
// fields as sets, and its path cut at the placeholders.
interface Layout {
  placeholders: ReadonlySet<string>;
  query: ReadonlySet<string>;
  body: ReadonlySet<string>;
  whole: string | undefined;
  /** The path's text around its placeholders: one more piece than names. */
  pieces: readonly string[];
  names: readonly string[];
}

const LAYOUTS = new WeakMap<OperationRow, Layout>();

function layoutOf(row: OperationRow): Layout {
  let layout = LAYOUTS.get(row);
  if (layout) return layout;
  const names = pathFields(row.path);
  const pieces = row.path.split(/\{\w+\}/);
  layout = {
    placeholders: new Set(names),
    query: new Set([...(row.query ?? []), ...(row.global ? [] : SCOPE_QUERY)]),
    body: new Set(row.body ?? []),
    whole: row.whole,
    pieces,
    names,
  };
  LAYOUTS.set(row, layout);
  return layout;
}

function slotOf(key: string): Slot | undefined {
  if (key.charCodeAt(0) !== 36 /* $ */) return undefined;
  const prefix = PREFIXES.find((p) => key.startsWith(p));
  return prefix ? (prefix.slice(1, -1) as Slot) : undefined;
}

export function routeParams(row: OperationRow, params: Params | undefined): Routed {
  const routed: Routed = { path: {}, query: {}, headers: {}, body: {}, whole: undefined };
  if (!params) return routed;
  const layout = layoutOf(row);
  for (const key of Object.keys(params)) {
    const value = params[key];
    const slot = slotOf(key);
    if (slot) routed[slot][key.slice(slot.length + 2)] = value;
    else if (layout.placeholders.has(key)) routed.path[key] = value;
    else if (layout.query.has(key)) routed.query[key] = value;
    else if (layout.whole === key) routed.whole = { value };
    else if (layout.body.has(key)) routed.body[key] = value;
  }
  return routed;
}

function scalar(name: string, value: unknown): string {
  if (value instanceof Date) return value.toISOString();
  if (typeof value === "object" && value !== null) throw new QueryError(`query field ${name} nests a list or record`);
  return String(value);
}

export function queryString(query: Record<string, unknown>): string {
  let out = "";
  for (const name of Object.keys(query)) {
    const value = query[name];
    if (value === undefined || value === null) continue;
    const key = percentEncode(name);
    if (Array.isArray(value)) {
      for (const item of value) if (item != null) out += `&${key}=${percentEncode(scalar(name, item))}`;
    } else if (typeof value === "object" && !(value instanceof Date)) {
      for (const [field, item] of Object.entries(value))
        if (item != null) out += `&${key}[${percentEncode(field)}]=${percentEncode(scalar(name, item))}`;
    } else out += `&${key}=${percentEncode(scalar(name, value))}`;
  }
  return out && "?" + out.slice(1);
}

const NO_VALUES: Record<string, unknown> = {};

// A row's path with its placeholders filled; one without a value stays as it is.
function fillPath(layout: Layout, values: Record<string, unknown> = NO_VALUES): string {
  const { pieces, names } = layout;
  let filled = pieces[0] ?? "";
  for (let i = 0; i < names.length; i++) {
    const value = values[names[i] ?? ""];
    filled += (value === undefined || value === null ? `{${names[i]}}` : percentEncode(String(value))) + pieces[i + 1];
  }
  return filled.charCodeAt(0) === 47 /* / */ ? filled : "/" + filled;
}

/** Applies header input over `target`: null removes, a list appends, a record goes as JSON. */
export function applyHeaders(target: Headers, input: HeaderInput | undefined): Headers {
  for (const [name, value] of Object.entries(input ?? {})) {
    if (value === undefined) continue;
    if (value === null) target.delete(name);
    else if (Array.isArray(value)) for (const item of value) target.append(name, String(item));
    else target.set(name, typeof value === "object" ? JSON.stringify(value) : String(value));
  }
  return target;
}

export function jsonBody(value: unknown): string {
  return JSON.stringify(value, (_key, v: unknown) => (typeof v === "bigint" ? v.toString() : v)) ?? "";
}

function hasKeys(record: Record<string, unknown>): boolean {
  for (const _ in record) return true;
  return false;
}

function bodyValue(routed: Routed): unknown {
  if (routed.whole) return routed.whole.value;
  return hasKeys(routed.body) ? routed.body : undefined;
}

function kindOf(contentType: string | null): Exclude<ParseAs, "auto"> {
  if (!contentType) return "stream";
  // The server's own answers: no need to take the header apart.
  if (contentType === "application/json") return "json";
  const type = (contentType.split(";")[0] ?? "").trim().toLowerCase();
  if (type === "application/json" || type.endsWith("+json")) return "json";
  if (type === "multipart/form-data") return "formData";
  if (/^(application|audio|image|video)\//.test(type)) return "blob";
  if (type.startsWith("text/")) return "text";
  return "stream";
}

function empty(kind: Exclude<ParseAs, "auto">): unknown {
  switch (kind) {
    case "text":
      return "";
    case "blob":
      return new Blob();
    case "arrayBuffer":
      return new ArrayBuffer(0);
    case "formData":
      return new FormData();
    default:
      return {};
  }
}

export async function parseAnswer(response: Response, parseAs: ParseAs = "auto"): Promise<unknown> {
  const kind = parseAs === "auto" ? kindOf(response.headers.get("Content-Type")) : parseAs;
  if (response.status === 204 || response.headers.get("Content-Length") === "0") return empty(kind);
  switch (kind) {
    case "json": {
      const text = await response.text();
      return text ? JSON.parse(text) : {};
    }
    case "text":
      return response.text();
    case "blob":
      return response.blob();
    case "arrayBuffer":
      return response.arrayBuffer();
    case "formData":
      return response.formData();
    case "stream":
      return response.body;
  }
}

export async function errorValue(response: Response): Promise<unknown> {
  const text = await response.text();
  if (!text) return {};
  try {
    return JSON.parse(text);
  } catch {
    return text;
  }
}

function joinSignals(a: AbortSignal | undefined, b: AbortSignal | undefined): AbortSignal | undefined {
  if (!a || !b || a === b) return a ?? b;
  return AbortSignal.any([a, b]);
}

const webviewFetch: FetchFn = (request) => globalThis.fetch(request);

/** Call options merged over the engine's, with their headers as one record. */
interface Merged extends CallOptions {
  headers: Record<string, string>;
}

// A merged header record as a request without a body sends it (no
// Content-Type), and as one with a JSON body does (Content-Type JSON unless set).
interface HeaderForms {
  bare: Record<string, string>;
  typed: Record<string, string>;
}

function headerForms(headers: Record<string, string>): HeaderForms {
  const bare: Record<string, string> = {};
  let type = "application/json";
  // Names as the Headers class hands them back: lowercase in browsers, not in every test double.
  for (const [name, value] of Object.entries(headers)) {
    if (name.toLowerCase() === "content-type") type = value;
    else bare[name] = value;
  }
  return { bare, typed: { "content-type": type, ...bare } };
}

/** A request as the engine makes it: its URL and init, and whether it may go to a fetch's `direct` send. */
interface Target {
  url: string;
  init: RequestInit;
  direct?: true;
}

// A call's result with the Request it sent; one sent direct is made when read.
function withRequest<T extends object>(
  fields: T,
  request: Request | undefined,
  target: Target,
): T & { request: Request } {
  if (request) return Object.assign(fields, { request });
  let made: Request | undefined;
  return Object.defineProperty(fields as T & { request: Request }, "request", {
    enumerable: true,
    configurable: true,
    get: () => (made ??= new Request(target.url, target.init)),
  });
}

// Whether a base URL, followed by a path and query of encoded text, makes a
// URL the Request constructor takes: an absolute one without credentials.
function sendable(base: string): boolean {
  try {
    const url = new URL(base);
    return !url.username && !url.password;
  } catch {
    return false;
  }
}

export class RequestEngine {
  readonly options: EngineOptions;
  // The merge of no call options, and its header forms: made at the first
  // call, as a call without options uses them as they are.
  private plain: Merged | undefined;
  private plainForms: HeaderForms | undefined;
  // Whether the engine's own base URL may go to a direct send.
  private readonly baseSendable: boolean;

  constructor(options: EngineOptions = {}) {
    this.options = { ...options, baseUrl: options.baseUrl?.replace(/\/+$/, "") };
    this.baseSendable = sendable(this.options.baseUrl ?? "");
  }

  private merged(call: CallOptions | undefined): Merged {
    if (!call) return (this.plain ??= this.merge(undefined));
    return this.merge(call);
  }

  private merge(call: CallOptions | undefined): Merged {
    const headers =
      call?.headers || !this.plain
        ? Object.fromEntries(applyHeaders(applyHeaders(new Headers(), this.options.headers), call?.headers))
        : this.plain.headers;
    return {
      ...this.options,
      ...call,
      headers,
      signal: joinSignals(this.options.signal, call?.signal),
    };
  }

  private forms(options: Merged): HeaderForms {
    if (options.headers === this.plain?.headers) return (this.plainForms ??= headerForms(options.headers));
    return headerForms(options.headers);
  }

  /** Builds the request of one row; a nested query value throws a QueryError. */
  build(row: OperationRow, params: Params | undefined, call?: CallOptions): Request {
    return this.request(row, params, this.merged(call));
  }

  private request(row: OperationRow, params: Params | undefined, options: Merged): Request {
    const target = this.target(row, params, options);
    return new Request(target.url, target.init);
  }

  private target(row: OperationRow, params: Params | undefined, options: Merged): Target {
    const sendsBody = row.method !== "GET";
    const routed = routeParams(row, params);
    const base = options.baseUrl === this.options.baseUrl ? options.baseUrl : options.baseUrl?.replace(/\/+$/, "");
    const url = (base ?? "") + fillPath(layoutOf(row), routed.path) + queryString(routed.query);
    // fetch refuses a body on GET, so a GET row sends none.
    const value = !sendsBody ? undefined : bodyValue(routed);
    const body = value === undefined ? "" : jsonBody(value);
    const signal = options.signal;
    if (hasKeys(routed.headers)) {
      const headers = applyHeaders(new Headers({ "Content-Type": "application/json" }), options.headers);
      applyHeaders(headers, routed.headers as HeaderInput);
      if (!body) headers.delete("Content-Type");
      return { url, init: { method: row.method, headers, body: body || undefined, redirect: "follow", signal } };
    }
    const forms = this.forms(options);
    const init: DirectInit = {
      method: row.method,
      headers: body ? forms.typed : forms.bare,
      body: body || undefined,
      redirect: "follow",
      signal,
    };
    // What the Request constructor could refuse here lies in the base URL
    // and the signal; a request it would refuse is made, and refused, first.
    const known = base === this.options.baseUrl ? this.baseSendable : sendable(base ?? "");
    const direct = known && (signal === undefined || signal instanceof AbortSignal);
    return direct ? { url, init, direct } : { url, init };
  }

  async call(row: OperationRow, params?: Params, call?: CallOptions): Promise<unknown> {
    if (call?.client && call.client !== this) {
      const { client, ...rest } = call;
      return client.call(row, params, rest);
    }
    const options = this.merged(call);
    if (row.stream) {
      // Bad parameters fail the call itself, not each reconnection.
      this.request(row, params, options);
      return {
        stream: readEventStream(() => this.request(row, params, options), options.fetch ?? webviewFetch, options),
      };
    }
    const fetch = options.fetch ?? webviewFetch;
    const target = this.target(row, params, options);
    const direct = target.direct && fetch.direct !== undefined;
    const request = direct ? undefined : new Request(target.url, target.init);
    let response: Response;
    try {
      // lint-ok: the request is made exactly when the call does not go direct
      response = await (direct ? fetch.direct!(target.url, target.init as DirectInit) : fetch(request!));
    } catch (error) {
      if (options.throwOnError) throw error;
      return options.responseStyle === "data" ? undefined : withRequest({ error }, request, target);
    }
    let error: unknown;
    try {
      if (response.ok) {
        const data = await parseAnswer(response, options.parseAs);
        return options.responseStyle === "data" ? data : withRequest({ data, response }, request, target);
      }
      error = await errorValue(response);
    } catch (failure) {
      // A malformed or broken answer body fails the call like the network would.
      error = failure;
    }
    if (options.throwOnError) throw error;
    return options.responseStyle === "data" ? undefined : withRequest({ error, response }, request, target);
  }
}
