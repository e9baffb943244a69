// The `GlobalSDK` context: the clients of the active server and the one
// event stream of the whole interface, handed out by project directory.
// It sits below the server key, so a new active server gets a new one; a
// new password for the same server (late from the keyring, or edited)
// re-creates the clients and restarts the stream without that rebuild.
import {
  batch,
  createComputed,
  createEffect,
  createMemo,
  createSignal,
  getOwner,
  on,
  onCleanup,
  runWithOwner,
} from "solid-js";
import { useLanguage } from "../i18n/language";
import { createSimpleContext } from "../kit/context";
import {
  createSdkForServer,
  createServerFetch,
  type AnyFetch,
  type ClientOptions,
  type OstrapodClient,
  type ServerConnection,
} from "../sdk/client";
import { ServerIdentity } from "../server/entry";
import { useServer } from "../server/server";
import { usePlatform } from "../shell/platform-context";
import { createEmitter, type Emitter } from "./emitter";
import type { EventPayload } from "./event-queue";
import { startEventStream } from "./event-stream";

export type { EventPayload } from "./event-queue";

export interface CreateClientOptions<Throw extends boolean> extends ClientOptions {
  throwOnError?: Throw;
  /** Sends through the host's fetch even to the local sidecar. */
  loopback?: boolean;
}

export interface GlobalSDK {
  url: string;
  /** The active server's connection as it is now: every client here is made from it. */
  connection: () => ServerConnection;
  /** The server answered 401 to the credentials it has now. */
  refused: () => boolean;
  /** Raw requests to the server's own paths, with its credentials. */
  fetch: AnyFetch;
  client: OstrapodClient<true>;
  /** Payloads by project directory ("global" for the rest). */
  event: Emitter<EventPayload>;
  createClient<Throw extends boolean = false>(options?: CreateClientOptions<Throw>): OstrapodClient<Throw>;
}

function createGlobalSDK(): GlobalSDK {
  const servers = useServer();
  const platform = usePlatform();
  const language = useLanguage();
  const server = servers.current();
  if (!server) throw new Error(language.t("error.globalSDK.noServerAvailable"));
  const url = server.http.url;
  // The active server's connection as it is now; only a change of its
  // credentials counts.
  const http = createMemo<ServerConnection>(
    () => {
      const now = servers.current()?.http;
      return now && now.url === url ? now : server.http;
    },
    server.http,
    {
      equals: (a, b) =>
        a.url === b.url && (a.username ?? "") === (b.username ?? "") && (a.password ?? "") === (b.password ?? ""),
    },
  );

  // A 401 is a fact about the credentials it was sent with; the server list
  // keeps the mark, the loads ask here whether theirs failed for it.
  const key = ServerIdentity.key(server);
  const [refusedFor, setRefusedFor] = createSignal<ServerConnection>();
  const statusOf = (connection: ServerConnection) => (status: number) => {
    if (status !== 401) return;
    setRefusedFor(() => connection);
    servers.refusedCredentials(key, connection);
  };

  const event = createEmitter<EventPayload>();
  const desktop = platform.platform === "desktop";
  let flushStream = () => {};
  // The last flush must reach the listeners of the contexts below this one,
  // which go before this context's own cleanup runs. A computation made
  // after they mounted is the last one owned here, so it is cleaned first.
  const owner = getOwner();
  let disposed = false;
  onCleanup(() => (disposed = true));
  queueMicrotask(() => {
    if (!disposed && owner) runWithOwner(owner, () => createComputed(() => onCleanup(() => flushStream())));
  });
  // The stream waits for a keyring answer still coming, as the checks do.
  createEffect(
    on([http, () => servers.secretPending(key)] as const, ([connection, pending]) => {
      if (pending) return;
      const life = new AbortController();
      const streamClient = createSdkForServer({
        server: connection,
        signal: life.signal,
        loopback: true,
        fetch: desktop ? platform.fetch : undefined,
        onStatus: statusOf(connection),
      });
      const stream = startEventStream({
        subscribe: (options) => streamClient.global.event(undefined, options),
        deliver: (directory, payload) => event.emit(directory, payload),
        batch,
        url,
        fetch: desktop ? "platform" : "webview",
      });
      flushStream = () => stream.flush();
      onCleanup(() => {
        stream.dispose();
        life.abort();
      });
    }),
  );
  const client = createMemo(() =>
    createSdkForServer({ server: http(), fetch: platform.fetch, throwOnError: true, onStatus: statusOf(http()) }),
  );
  const serverFetch = createMemo(() => createServerFetch(http(), platform.fetch));

  return {
    url,
    connection: http,
    refused: () => refusedFor() === http(),
    fetch: (input, init) => serverFetch()(input, init),
    get client() {
      return client();
    },
    event,
    createClient<Throw extends boolean = false>(options: CreateClientOptions<Throw> = {}) {
      if (!servers.current()) throw new Error(language.t("error.globalSDK.serverNotAvailable"));
      const connection = http();
      return createSdkForServer<Throw>({
        ...options,
        server: connection,
        fetch: platform.fetch,
        onStatus: statusOf(connection),
      });
    },
  };
}

const context = createSimpleContext<GlobalSDK>({ name: "GlobalSDK", init: createGlobalSDK });

export const GlobalSDKProvider = context.provider;
export const useGlobalSDK = context.use;
