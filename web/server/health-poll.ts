// The active server's health: checked now, then every 10 s; a tick is
// skipped while a check runs, and a result after the server changed is dropped.
import { createEffect, createSignal, on, onCleanup, type Accessor } from "solid-js";
import type { ServerConnection } from "../sdk/client";
import type { ServerKey } from "./entry";
import type { HealthRecord } from "./health";

export const HEALTH_POLL_MS = 10000;

export type PolledServer = ServerConnection & { key: ServerKey };

export interface HealthPollDeps {
  /** The server to check; nothing while none may be checked yet. */
  server: Accessor<PolledServer | undefined>;
  check: (http: ServerConnection) => Promise<HealthRecord>;
  /** Told of each answer: refused (401) to the credentials it was sent, or healthy. */
  answered: (server: PolledServer, result: HealthRecord) => void;
}

export function createHealthPoll({ server, check, answered }: HealthPollDeps): Accessor<HealthRecord | undefined> {
  // Whether the server wanted credentials is kept too, so that the rail and the dialog call it the same.
  const [health, setHealth] = createSignal<HealthRecord | undefined>(undefined);
  createEffect(
    on(server, (http) => {
      setHealth(undefined);
      if (!http) return;
      let stopped = false;
      let running = false;
      const tick = () => {
        if (running) return;
        running = true;
        void check(http).then((result) => {
          running = false;
          if (stopped) return;
          setHealth(result.unauthorized ? { healthy: false, unauthorized: true } : { healthy: result.healthy });
          answered(http, result);
        });
      };
      tick();
      const timer = setInterval(tick, HEALTH_POLL_MS);
      onCleanup(() => {
        stopped = true;
        clearInterval(timer);
      });
    }),
  );
  return health;
}
