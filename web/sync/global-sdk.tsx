// The `GlobalSDK` context: the clients of the active server and the one
// event stream of the whole interface, handed out by project directory.
// It sits below the server key, so a new active server gets a new one.
import { batch, onCleanup } from "solid-js";
import { useLanguage } from "../i18n/language";
import { createSimpleContext } from "../kit/context";
import {
  createSdkForServer,
  createServerFetch,
  type AnyFetch,
  type ClientOptions,
  type OstrapodClient,
} from "../sdk/client";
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
  const http = server.http;

  const event = createEmitter<EventPayload>();
  const life = new AbortController();
  const desktop = platform.platform === "desktop";
  const streamClient = createSdkForServer({
    server: http,
    signal: life.signal,
    loopback: true,
    fetch: desktop ? platform.fetch : undefined,
  });
  const stream = startEventStream({
    subscribe: (options) => streamClient.global.event(undefined, options),
    deliver: (directory, payload) => event.emit(directory, payload),
    batch,
    url: http.url,
    fetch: desktop ? "platform" : "webview",
  });
  onCleanup(() => {
    stream.dispose();
    life.abort();
  });

  return {
    url: http.url,
    fetch: createServerFetch(http, platform.fetch),
    client: createSdkForServer({ server: http, fetch: platform.fetch, throwOnError: true }),
    event,
    createClient<Throw extends boolean = false>(options: CreateClientOptions<Throw> = {}) {
      const active = servers.current();
      if (!active) throw new Error(language.t("error.globalSDK.serverNotAvailable"));
      return createSdkForServer<Throw>({ ...options, server: active.http, fetch: platform.fetch });
    },
  };
}

const context = createSimpleContext<GlobalSDK>({ name: "GlobalSDK", init: createGlobalSDK });

export const GlobalSDKProvider = context.provider;
export const useGlobalSDK = context.use;
