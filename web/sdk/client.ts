// `OstrapodClient`: the operation table turned into lazily created groups of
// calls over one request engine, and the factories that bind a client to a
// server (base URL, Basic credentials, directory header, which fetch).
import { basicAuthorization, directoryHeader } from "./encode";
import {
  RequestEngine,
  type CallOptions,
  type CallResult,
  type EngineOptions,
  type FetchFn,
  type Params,
} from "./engine";
import { OPERATIONS, type OperationName } from "./operations";

export interface HealthAnswer {
  healthy: boolean;
  version?: string;
}

export interface PathInfo {
  state: string;
  config: string;
  worktree: string;
  directory: string;
  home: string;
}

export interface GlobalEvent {
  directory?: string;
  payload: { type: string; properties: Record<string, unknown> };
}

/**
 * Answer types by operation. Later layers add theirs by augmenting this
 * interface (`declare module "…/sdk/client"`); the rest answer `unknown`.
 */
export interface OperationAnswers {
  "global.health": HealthAnswer;
  "path.get": PathInfo;
  "provider.list": { all: Record<string, unknown>[]; connected: string[]; default: Record<string, string> };
}

type Row<N extends OperationName> = (typeof OPERATIONS)[N];
type Placeholders<P extends string> = P extends `${string}{${infer K}}${infer Rest}` ? K | Placeholders<Rest> : never;
type Listed<R, K extends string> = R extends { readonly [k in K]: readonly (infer F extends string)[] } ? F : never;
type Fields<R> =
  | Listed<R, "query">
  | Listed<R, "body">
  | (R extends { readonly whole: infer W extends string } ? W : never)
  | (R extends { readonly global: true } ? never : "directory" | "workspace");
type Prefixed = { [k: `$body_${string}` | `$headers_${string}` | `$path_${string}` | `$query_${string}`]: unknown };

export type OperationParams<N extends OperationName> = { [K in Placeholders<Row<N>["path"]>]: string | number } & {
  [K in Fields<Row<N>>]?: unknown;
} & Prefixed;

export type Answer<N extends OperationName> = N extends keyof OperationAnswers ? OperationAnswers[N] : unknown;

type Ok<T> = Extract<CallResult<T>, { data: T }>;
type ResultOf<T, O, Throw extends boolean> = O extends { responseStyle: "data" }
  ? T | undefined
  : O extends { throwOnError: true }
    ? Ok<T>
    : Throw extends true
      ? Ok<T>
      : CallResult<T>;

type Args<N extends OperationName, O> = [Placeholders<Row<N>["path"]>] extends [never]
  ? [params?: OperationParams<N>, options?: O]
  : [params: OperationParams<N>, options?: O];

export type Operation<N extends OperationName, Throw extends boolean> =
  Row<N> extends { readonly stream: true }
    ? (...args: Args<N, CallOptions>) => Promise<{ stream: AsyncGenerator<GlobalEvent, void, undefined> }>
    : <O extends CallOptions = {}>(...args: Args<N, O>) => Promise<ResultOf<Answer<N>, O, Throw>>;

type Child<N extends string, P extends string> = N extends `${P}${infer Rest}`
  ? Rest extends `${infer Head}.${string}`
    ? Head
    : Rest
  : never;

export type Group<P extends string, Throw extends boolean> = {
  readonly [K in Child<OperationName, P>]: `${P}${K}` extends OperationName
    ? Operation<`${P}${K}`, Throw>
    : Group<`${P}${K}.`, Throw>;
};

export type OstrapodClient<Throw extends boolean = boolean> = Group<"", Throw> & { readonly engine: RequestEngine };

// Children of each group path ("" for the top), worked out once.
const CHILDREN = new Map<string, Map<string, OperationName | undefined>>();
for (const name of Object.keys(OPERATIONS) as OperationName[]) {
  const parts = name.split(".");
  parts.forEach((part, i) => {
    const prefix = parts.slice(0, i).join(".");
    const children = CHILDREN.get(prefix) ?? new Map<string, OperationName | undefined>();
    CHILDREN.set(prefix, children);
    if (i === parts.length - 1) children.set(part, name);
    else if (!children.has(part)) children.set(part, undefined);
  });
}

function makeGroup(engine: RequestEngine, prefix: string): object {
  const group: Record<string, unknown> = {};
  for (const [child, name] of CHILDREN.get(prefix) ?? []) {
    if (name) {
      const row = OPERATIONS[name];
      group[child] = (params?: Params, options?: CallOptions) => engine.call(row, params, options);
      continue;
    }
    let made: object | undefined;
    Object.defineProperty(group, child, {
      enumerable: true,
      get: () => (made ??= makeGroup(engine, prefix ? `${prefix}.${child}` : child)),
    });
  }
  return group;
}

export interface ClientOptions extends EngineOptions {
  /** The project directory, sent as `x-ostrapod-directory`. */
  directory?: string;
  experimental_workspaceID?: string;
}

export function createOstrapodClient<Throw extends boolean = false>(
  options: ClientOptions & { throwOnError?: Throw } = {},
): OstrapodClient<Throw> {
  const { directory, experimental_workspaceID, ...rest } = options;
  const headers = { ...rest.headers };
  if (directory) headers["x-ostrapod-directory"] = directoryHeader(directory);
  if (experimental_workspaceID) headers["x-ostrapod-workspace"] = experimental_workspaceID;
  const engine = new RequestEngine({ ...rest, headers });
  const client = makeGroup(engine, "");
  Object.defineProperty(client, "engine", { value: engine });
  return client as OstrapodClient<Throw>;
}

export interface ServerConnection {
  url: string;
  username?: string | null;
  password?: string | null;
}

export type AnyFetch = (input: RequestInfo | URL, init?: RequestInit) => Promise<Response>;

const LOOPBACK = new Set(["localhost", "127.0.0.1", "[::1]"]);

export function isLoopbackUrl(url: string): boolean {
  try {
    const parsed = new URL(url);
    return parsed.protocol === "http:" && LOOPBACK.has(parsed.hostname);
  } catch {
    return false;
  }
}

function authorization(server: ServerConnection): string | undefined {
  if (!server.password) return undefined;
  return basicAuthorization(server.username || "ostrapod", server.password);
}

const webview: FetchFn = (request) => globalThis.fetch(request);

function isRedirect(response: Response): boolean {
  return (
    response.type === "opaqueredirect" ||
    (response.status >= 300 && response.status < 400 && response.headers.has("Location"))
  );
}

const REFUSED = "Redirect refused: credentials stay with the server's origin";

function hasAuthorization(headers: Readonly<Record<string, string>>): boolean {
  for (const name in headers) if (name.length === 13 && name.toLowerCase() === "authorization") return true;
  return false;
}

const MANUAL: RequestInit = { redirect: "manual" };

// The webview's fetch would carry the Authorization header along any
// redirect; credentialed requests therefore stop at a redirect and are sent
// again through the host's fetch, which drops the credentials at a redirect
// to another origin.
// The mode goes as fetch's own init, which builds its request once anyway;
// only a request with a body, which that send uses up, is kept as a copy.
// The engine's direct send is the same guard over a URL and init: the
// webview then makes its one request of them, and the host, at a redirect,
// gets a Request made of them as the engine would have made it.
function guardRedirects(platformFetch: AnyFetch | undefined): FetchFn {
  const guard: FetchFn = async (request) => {
    if (request.redirect !== "follow" || !request.headers.has("Authorization")) return webview(request);
    const again = platformFetch ? (request.body ? request.clone() : request) : undefined;
    const response = await globalThis.fetch(request, MANUAL);
    if (!isRedirect(response)) return response;
    if (!again || !platformFetch) throw new TypeError(REFUSED);
    return platformFetch(again);
  };
  guard.direct = async (url, init) => {
    if (!hasAuthorization(init.headers)) return globalThis.fetch(url, init);
    const response = await globalThis.fetch(url, { ...init, redirect: "manual" });
    if (!isRedirect(response)) return response;
    if (!platformFetch) throw new TypeError(REFUSED);
    return platformFetch(new Request(url, init));
  };
  return guard;
}

/** The webview's fetch for plain HTTP to a loopback host unless `loopback`; else the host's. */
export function resolveSdkFetch(server: ServerConnection, platformFetch?: AnyFetch, loopback = false): FetchFn {
  if (!platformFetch) return guardRedirects(undefined);
  if (!loopback && isLoopbackUrl(server.url)) return guardRedirects(platformFetch);
  return (request) => platformFetch(request);
}

export interface ServerClientOptions<Throw extends boolean> extends ClientOptions {
  server: ServerConnection;
  loopback?: boolean;
  fetch?: AnyFetch;
  throwOnError?: Throw;
  /** Sees every answer's status before the client reads it (a 401 loses its status in the error value). */
  onStatus?: (status: number) => void;
}

function observed(send: FetchFn, onStatus: ((status: number) => void) | undefined): FetchFn {
  if (!onStatus) return send;
  const seen = (response: Response) => (onStatus(response.status), response);
  const fn: FetchFn = (request) => send(request).then(seen);
  const direct = send.direct;
  if (direct) fn.direct = (url, init) => direct(url, init).then(seen);
  return fn;
}

export function createSdkForServer<Throw extends boolean = false>(
  options: ServerClientOptions<Throw>,
): OstrapodClient<Throw> {
  const { server, loopback, fetch, onStatus, ...rest } = options;
  const auth = authorization(server);
  return createOstrapodClient<Throw>({
    ...rest,
    baseUrl: server.url,
    headers: { ...rest.headers, ...(auth ? { Authorization: auth } : {}) },
    fetch: observed(resolveSdkFetch(server, fetch, loopback), onStatus),
  } as ClientOptions & { throwOnError?: Throw });
}

export const CROSS_ORIGIN = "server fetch rejects cross-origin request";

/** Fetch for raw paths of the server: same origin only, redirects fail. */
export function createServerFetch(server: ServerConnection, platformFetch?: AnyFetch, loopback = false): AnyFetch {
  const send = resolveSdkFetch(server, platformFetch, loopback);
  const auth = authorization(server);
  return async (input, init) => {
    const base = new URL(server.url);
    const target = new URL(input instanceof Request ? input.url : String(input), base);
    if (target.origin !== base.origin) throw new Error(CROSS_ORIGIN);
    const source = input instanceof Request ? new Request(target, input) : new Request(target);
    const request = new Request(source, { ...init, redirect: "error" });
    if (auth) request.headers.set("Authorization", auth);
    return send(request);
  };
}
