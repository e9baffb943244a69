// Writes of the global configuration. A write that refreshes the projects
// holds the refresh queue and bootstraps again; one that does not opens a
// window in which the sidecar's restart events are ignored, and reads the
// configuration and providers back. A transaction groups writes under one
// window and one read-back.
import { reconcile } from "solid-js/store";
import type { GlobalState } from "./global-store";
import { normaliseProviders } from "./global-store";
import type { RefreshQueue } from "./refresh-queue";
import { IGNORE_WINDOW_MS, type GlobalStore, type Rec, type SyncSDK } from "./types";

export interface ConfigUpdatesOptions {
  sdk: Pick<SyncSDK, "client">;
  data: GlobalStore;
  setData: GlobalState["setData"];
  bootstrap: () => Promise<void>;
  queue: Pick<RefreshQueue, "global">;
  now: () => number;
}

const sameJson = (a: unknown, b: unknown) => JSON.stringify(a) === JSON.stringify(b);

export function createConfigUpdates(options: ConfigUpdatesOptions) {
  const { sdk, data, setData, queue, now } = options;
  let ignoreUntil = 0;
  let transactions = 0;

  async function rereadGlobal(): Promise<void> {
    const client = sdk.client;
    const [config, provider, auth] = await Promise.allSettled([
      client.global.config.get(),
      client.provider.list(),
      client.provider.auth(),
    ]);
    if (config.status === "fulfilled" && !sameJson(config.value.data ?? {}, data.config))
      setData("config", reconcile((config.value.data ?? {}) as Rec));
    if (provider.status === "fulfilled") {
      const next = normaliseProviders(provider.value.data);
      if (!sameJson(next, data.provider)) setData("provider", reconcile(next));
    }
    if (auth.status === "fulfilled" && !sameJson(auth.value.data ?? {}, data.provider_auth))
      setData("provider_auth", reconcile((auth.value.data ?? {}) as Record<string, unknown[]>));
  }

  async function updateConfig(config: Rec, opts: { refreshProjects?: boolean } = {}): Promise<void> {
    if (opts.refreshProjects !== false) {
      ignoreUntil = 0;
      setData("reload", "pending");
      try {
        await sdk.client.global.config.update({ config });
        await options.bootstrap();
        queue.global();
      } finally {
        setData("reload", undefined);
      }
      queue.global();
      return;
    }
    ignoreUntil = Math.max(ignoreUntil, now() + IGNORE_WINDOW_MS);
    try {
      await sdk.client.global.config.update({ config });
    } catch (error) {
      ignoreUntil = 0;
      throw error;
    }
    if (transactions === 0) await rereadGlobal();
  }

  async function transaction<T>(work: () => Promise<T>): Promise<T> {
    transactions++;
    ignoreUntil = Math.max(ignoreUntil, now() + IGNORE_WINDOW_MS);
    try {
      return await work();
    } finally {
      transactions--;
      if (transactions === 0) await rereadGlobal().catch((error) => console.error("Failed to re-read config", error));
    }
  }

  return {
    updateConfig,
    transaction,
    /** Whether the sidecar's restart events are ignored now. */
    ignoring: () => transactions > 0 || now() < ignoreUntil,
  };
}
