import { cleanup, render, screen } from "@solidjs/testing-library";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { resetDesktopI18n } from "../i18n/desktop";
import type { ServerReadyData } from "../shell/bindings";
import { GLOBAL_STORE } from "../shell/persist/names";
import { resetStores } from "../shell/persist/store";
import { createPlatform } from "../shell/platform";
import { installFakeHost, settle, type FakeHost } from "../shell/testing/fake-host";
import type { AppInterfaceProps } from "./app";

// The application below the start-up is replaced by a probe of its properties.
const mounted: AppInterfaceProps[] = [];
vi.mock("./app", async (original) => ({
  ...(await original<typeof import("./app")>()),
  AppInterface: (props: AppInterfaceProps) => {
    mounted.push({ servers: props.servers, defaultServer: props.defaultServer });
    return <main aria-label="application" />;
  },
}));
const { App, COMPLETE_DELAY_MS } = await import("./main");

interface Deferred<T> {
  promise: Promise<T>;
  resolve(value: T): void;
  reject(reason: unknown): void;
}
function deferred<T>(): Deferred<T> {
  let resolve!: (v: T) => void;
  let reject!: (r: unknown) => void;
  const promise = new Promise<T>((a, b) => ((resolve = a), (reject = b)));
  return { promise, resolve, reject };
}

const DATA: ServerReadyData = {
  url: "http://127.0.0.1:4096",
  username: "halvi",
  password: "0b0e2c4e-5d1a-4a55-9c1e-6a3c1a2b3c4d",
};
let host: FakeHost;
let init: Deferred<ServerReadyData>;
let saved: Deferred<string | null>;
const completions = () => host.callsOf("plugin:event|emit").filter((a) => a.event === "loading-window-complete");

beforeEach(() => {
  vi.useFakeTimers();
  mounted.length = 0;
  host = installFakeHost();
  init = deferred();
  saved = deferred();
  host.on("plugin:os|os_type", () => "linux");
  host.on("renderer_heartbeat", () => null);
  host.on("plugin:event|emit", () => null);
  host.on("await_initialization", () => init.promise);
  host.on("get_default_server_url", () => saved.promise);
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const start = () => render(() => <App platform={createPlatform()} />);

describe("application start", () => {
  test("mounts once both answers are in, with the local server, and reports completion 450 ms later, once", async () => {
    start();
    init.resolve(DATA);
    await settle();
    expect(mounted).toHaveLength(0);
    vi.advanceTimersByTime(5000);
    expect(completions()).toHaveLength(0);

    saved.resolve(null);
    await settle();
    expect(mounted).toEqual([
      {
        servers: [
          {
            displayName: "Local Server",
            type: "sidecar",
            variant: "base",
            http: { url: DATA.url, username: "halvi", password: DATA.password },
          },
        ],
        defaultServer: "sidecar",
      },
    ]);
    vi.advanceTimersByTime(COMPLETE_DELAY_MS - 1);
    await settle();
    expect(completions()).toHaveLength(0);
    vi.advanceTimersByTime(1);
    await settle();
    expect(completions()).toEqual([{ event: "loading-window-complete", payload: null }]);
    vi.advanceTimersByTime(10_000);
    await settle();
    expect(completions()).toHaveLength(1);
    expect(mounted).toHaveLength(1);
  });

  test.each([
    ["no saved default", () => saved.resolve(null), "sidecar"],
    ["a saved URL outside the list", () => saved.resolve("http://10.0.0.2:4096"), "http://10.0.0.2:4096"],
    ["a failed lookup", () => saved.reject("store unreadable"), "sidecar"],
  ])("%s → the active server is %s", async (_name, answer, key) => {
    start();
    answer();
    init.resolve({ url: DATA.url, username: null, password: null });
    await settle();
    expect(mounted.map((m) => m.defaultServer)).toEqual([key]);
    // Missing credentials stay absent.
    expect(mounted[0]!.servers[0]!.http).toEqual({ url: DATA.url });
  });

  test("a page torn down before the 450 ms never reports completion", async () => {
    const view = start();
    init.resolve(DATA);
    saved.resolve(null);
    await settle();
    expect(mounted).toHaveLength(1);
    view.unmount();
    vi.advanceTimersByTime(COMPLETE_DELAY_MS * 4);
    await settle();
    expect(completions()).toHaveLength(0);
  });

  test("a failed start-up answer still mounts, and the error page shows the formatted failure", async () => {
    start();
    init.reject("Failed to get sidecar data");
    saved.resolve(null);
    // The error page is a chunk of its own: its first import can take seconds on a loaded machine.
    await vi.waitFor(() => expect(screen.getByRole("heading", { name: "Something went wrong" })).toBeTruthy(), {
      timeout: 15_000,
    });
    const details = screen.getByRole("textbox", { name: "Error Details" }) as HTMLTextAreaElement;
    // The host's plain text, as it is: no error name, no stack lines.
    expect(details.value).toBe("Failed to get sidecar data");
    expect(screen.queryByRole("main", { name: "application" })).toBeNull();
    vi.advanceTimersByTime(COMPLETE_DELAY_MS);
    await settle();
    expect(completions()).toHaveLength(1);
  });

  test("names the local server in the stored language", async () => {
    resetDesktopI18n();
    resetStores();
    host.store.files.set(GLOBAL_STORE, { language: JSON.stringify({ locale: "de" }) });
    start();
    init.resolve(DATA);
    saved.resolve(null);
    await vi.waitFor(() => expect(mounted).toHaveLength(1));
    expect(mounted[0]!.servers[0]!.displayName).toBe("Lokaler Server");
    resetDesktopI18n();
  });

  // The heartbeat runs from the first render, whatever start-up and the stores do.
  test.each([
    [
      "start-up failing",
      () => {
        init.reject("Failed to get sidecar data");
        saved.resolve(null);
      },
    ],
    [
      "the global store pending",
      () => {
        host.on("plugin:store|get", () => new Promise(() => {}));
        init.resolve(DATA);
        saved.resolve(null);
      },
    ],
  ])("the heartbeat beats with %s", async (_, arrange) => {
    arrange();
    start();
    await settle();
    expect(host.callsOf("renderer_heartbeat")).toHaveLength(1);
    vi.advanceTimersByTime(5000);
    await settle();
    expect(host.callsOf("renderer_heartbeat")).toHaveLength(2);
  });
});
