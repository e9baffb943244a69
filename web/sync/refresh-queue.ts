// The refresh queue: a pending global refresh and directories waiting for a
// bootstrap. It drains in a task of its own, the global refresh first, then
// `PARALLEL_BOOTSTRAPS` directories at a time, and holds while paused.
import { PARALLEL_BOOTSTRAPS } from "./types";

export interface RefreshQueueOptions {
  /** While true nothing starts; the next push starts the drain again. */
  paused: () => boolean;
  refreshGlobal: () => Promise<void>;
  refreshDirectory: (directory: string) => Promise<void>;
  /** Whether the directory still has a store; a queued one that lost it is skipped. */
  exists: (directory: string) => boolean;
}

export function createRefreshQueue(options: RefreshQueueOptions) {
  const { paused } = options;
  const waiting = new Set<string>();
  let global = false;
  let timer: ReturnType<typeof setTimeout> | undefined;
  let draining = false;

  const schedule = () => {
    if (paused() || timer !== undefined || draining) return;
    timer = setTimeout(() => {
      timer = undefined;
      void drain();
    }, 0);
  };

  const drain = async () => {
    draining = true;
    try {
      while (!paused()) {
        if (global) {
          global = false;
          await options.refreshGlobal();
        } else if (waiting.size) {
          const batch = [...waiting].slice(0, PARALLEL_BOOTSTRAPS);
          for (const d of batch) waiting.delete(d);
          await Promise.allSettled(batch.filter((d) => options.exists(d)).map((d) => options.refreshDirectory(d)));
        } else break;
        await new Promise((resolve) => setTimeout(resolve, 0));
      }
    } finally {
      draining = false;
    }
    if (global || waiting.size) schedule();
  };

  return {
    push(directory: string) {
      waiting.add(directory);
      schedule();
    },
    global() {
      global = true;
      schedule();
    },
    forget(directory: string) {
      waiting.delete(directory);
    },
    cancel() {
      if (timer !== undefined) clearTimeout(timer);
      timer = undefined;
      waiting.clear();
      global = false;
    },
    get size() {
      return waiting.size + (global ? 1 : 0);
    },
  };
}

export type RefreshQueue = ReturnType<typeof createRefreshQueue>;
