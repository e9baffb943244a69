// The one request engine behind every operation: routes a flat parameter
// record into path, query, headers and body by the operation's row, sends the
// request and reads the answer by its Content-Type.
import { percentEncode } from "./encode";
import { pathFields, SCOPE_QUERY, type OperationRow } from "./operations";
import { readEventStream, type StreamOptions } from "./sse";

export type FetchFn = (input: Request) => Promise<Response>;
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

export function routeParams(row: OperationRow, params: Params | undefined): Routed {
  const routed: Routed = { path: {}, query: {}, headers: {}, body: {}, whole: undefined };
  const placeholders = pathFields(row.path);
  const scope: readonly string[] = row.global ? [] : SCOPE_QUERY;
  for (const [key, value] of Object.entries(params ?? {})) {
    const prefix = PREFIXES.find((p) => key.startsWith(p));
    if (prefix) {
      routed[prefix.slice(1, -1) as Slot][key.slice(prefix.length)] = value;
    } else if (placeholders.includes(key)) routed.path[key] = value;
    else if (row.query?.includes(key) || scope.includes(key)) routed.query[key] = value;
    else if (row.whole === key) routed.whole = { value };
    else if (row.body?.includes(key)) routed.body[key] = value;
  }
  return routed;
}

function scalar(name: string, value: unknown): string {
  if (value instanceof Date) return value.toISOString();
  if (typeof value === "object" && value !== null) throw new QueryError(`query field ${name} nests a list or record`);
  return String(value);
}

export function queryString(query: Record<string, unknown>): string {
  const pairs: string[] = [];
  for (const [name, value] of Object.entries(query)) {
    if (value === undefined || value === null) continue;
    const key = percentEncode(name);
    if (Array.isArray(value)) {
      for (const item of value) if (item != null) pairs.push(`${key}=${percentEncode(scalar(name, item))}`);
    } else if (typeof value === "object" && !(value instanceof Date)) {
      for (const [field, item] of Object.entries(value))
        if (item != null) pairs.push(`${key}[${percentEncode(field)}]=${percentEncode(scalar(name, item))}`);
    } else pairs.push(`${key}=${percentEncode(scalar(name, value))}`);
  }
  return pairs.length ? "?" + pairs.join("&") : "";
}

export function fillPath(path: string, values: Record<string, unknown>): string {
  const filled = path.replace(/\{(\w+)\}/g, (whole, name: string) =>
    values[name] === undefined || values[name] === null ? whole : percentEncode(String(values[name])),
  );
  return filled.startsWith("/") ? filled : "/" + filled;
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

function bodyValue(routed: Routed): unknown {
  if (routed.whole) return routed.whole.value;
  return Object.keys(routed.body).length ? routed.body : undefined;
}

function kindOf(contentType: string | null): Exclude<ParseAs, "auto"> {
  if (!contentType) return "stream";
  const type = contentType.split(";")[0]!.trim().toLowerCase();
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

export class RequestEngine {
  readonly options: EngineOptions;

  constructor(options: EngineOptions = {}) {
    this.options = { ...options, baseUrl: options.baseUrl?.replace(/\/+$/, "") };
  }

  private merged(call: CallOptions | undefined): CallOptions {
    const headers = applyHeaders(applyHeaders(new Headers(), this.options.headers), call?.headers);
    return {
      ...this.options,
      ...call,
      headers: Object.fromEntries(headers),
      signal: joinSignals(this.options.signal, call?.signal),
    };
  }

  /** Builds the request of one row; a nested query value throws a QueryError. */
  build(row: OperationRow, params: Params | undefined, call?: CallOptions): Request {
    const options = this.merged(call);
    const routed = routeParams(row, params);
    const url =
      (options.baseUrl?.replace(/\/+$/, "") ?? "") + fillPath(row.path, routed.path) + queryString(routed.query);
    const headers = applyHeaders(new Headers({ "Content-Type": "application/json" }), options.headers);
    applyHeaders(headers, routed.headers as HeaderInput);
    // fetch refuses a body on GET, so a GET row sends none.
    const value = row.method === "GET" ? undefined : bodyValue(routed);
    const body = value === undefined ? "" : jsonBody(value);
    if (!body) headers.delete("Content-Type");
    return new Request(url, {
      method: row.method,
      headers,
      body: body || undefined,
      redirect: "follow",
      signal: options.signal,
    });
  }

  async call(row: OperationRow, params?: Params, call?: CallOptions): Promise<unknown> {
    if (call?.client && call.client !== this) {
      const { client, ...rest } = call;
      return client.call(row, params, rest);
    }
    const options = this.merged(call);
    if (row.stream) {
      // Bad parameters fail the call itself, not each reconnection.
      this.build(row, params, call);
      return { stream: readEventStream(() => this.build(row, params, call), options.fetch ?? webviewFetch, options) };
    }
    const request = this.build(row, params, call);
    const result = await this.send(request, options);
    if (options.responseStyle === "data") return result.data;
    return result;
  }

  private async send(request: Request, options: CallOptions): Promise<CallResult> {
    const fetch = options.fetch ?? webviewFetch;
    let response: Response;
    try {
      response = await fetch(request);
    } catch (error) {
      if (options.throwOnError) throw error;
      return { error, request };
    }
    let error: unknown;
    try {
      if (response.ok) return { data: await parseAnswer(response, options.parseAs), request, response };
      error = await errorValue(response);
    } catch (failure) {
      // A malformed or broken answer body fails the call like the network would.
      error = failure;
    }
    if (options.throwOnError) throw error;
    return { error, request, response };
  }
}
