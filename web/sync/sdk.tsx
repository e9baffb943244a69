// The `SDK` context: one project directory's client and its slice of the
// global event stream, re-emitted by event type.
import { createMemo, createRenderEffect, onCleanup } from "solid-js";
import { createSimpleContext } from "../kit/context";
import type { OstrapodClient } from "../sdk/client";
import { createEmitter, type Emitter } from "./emitter";
import { useGlobalSDK, type GlobalSDK } from "./global-sdk";
import type { EventPayload } from "./event-queue";

export interface SDK {
  readonly directory: string;
  readonly client: OstrapodClient<true>;
  url: string;
  createClient: GlobalSDK["createClient"];
  /** This directory's payloads by `type`. */
  event: Emitter<EventPayload>;
}

export interface SDKProps {
  directory: string;
}

function createSDK(props: SDKProps): SDK {
  const global = useGlobalSDK();
  const client = createMemo(() => global.createClient({ directory: props.directory, throwOnError: true }));
  const event = createEmitter<EventPayload>();
  createRenderEffect(() => {
    const stop = global.event.on(props.directory, (payload) => event.emit(payload.type, payload));
    onCleanup(stop);
  });
  onCleanup(() => event.clear());
  return {
    get directory() {
      return props.directory;
    },
    get client() {
      return client();
    },
    url: global.url,
    createClient: global.createClient,
    event,
  };
}

const context = createSimpleContext<SDK, SDKProps>({ name: "SDK", init: createSDK });

export const SDKProvider = context.provider;
export const useSDK = context.use;
