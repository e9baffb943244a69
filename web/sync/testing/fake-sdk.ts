// `GlobalSDK` without its stream, for the sync stores' tests: clients over the
// shared fake sidecar and the real emitter, which tests drive by hand.
import { FakeSidecar, reply } from "../../sdk/testing/fake-sidecar";
import { createEmitter } from "../emitter";
import type { OstrapodClient } from "../../sdk/client";
import type { SyncSDK } from "../global-sync";
import type { EventPayload } from "../types";

export interface FakeSDK extends SyncSDK {
  sidecar: FakeSidecar;
  /** Delivers one event as the stream would, under a directory or "global". */
  emit(name: string, type: string, properties?: Record<string, unknown>): void;
  listeners(): number;
  created: string[];
}

export function fakeSDK(sidecar = new FakeSidecar()): FakeSDK {
  const event = createEmitter<EventPayload>();
  let listening = 0;
  const created: string[] = [];
  return {
    sidecar,
    url: "http://sidecar.test",
    client: sidecar.client({ throwOnError: true }) as OstrapodClient<true>,
    event: {
      listen(listener) {
        listening++;
        const stop = event.listen(listener);
        return () => {
          listening--;
          stop();
        };
      },
    },
    createClient(options) {
      created.push(options.directory ?? "");
      return sidecar.client({ ...options, throwOnError: true }) as OstrapodClient<true>;
    },
    emit(name, type, properties = {}) {
      event.emit(name, { type, properties });
    },
    listeners: () => listening,
    created,
  };
}

/** A failure answer that is not retried (a server error, not a network one). */
export const serverError = (message: string, name = "UnknownError") => reply({ name, data: { message } }, 500);

/** Answers every read of the bootstraps with an empty but valid value. */
export function answerBootstraps(sidecar: FakeSidecar): FakeSidecar {
  return sidecar
    .on("global.health", { healthy: true, version: "1" })
    .on("path.get", { state: "/s", config: "/c", worktree: "/w", directory: "/w", home: "/h" })
    .on("global.config.get", {})
    .on("project.list", [])
    .on("provider.list", { all: [], connected: [], default: {} })
    .on("provider.auth", {})
    .on("project.current", { id: "prj_1", worktree: "/w" })
    .on("app.agents", [])
    .on("config.get", {})
    .on("command.list", [])
    .on("session.status", {})
    .on("session.list", [])
    .on("mcp.status", {})
    .on("lsp.status", [])
    .on("vcs.get", {})
    .on("permission.list", [])
    .on("question.list", []);
}
