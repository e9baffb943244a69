import { cleanup, render, screen } from "@solidjs/testing-library";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import type { InitStep } from "../shell/bindings";
import { installFakeHost, settle, type FakeHost } from "../shell/testing/fake-host";
import { resetDesktopI18n } from "../i18n/desktop";
import { GLOBAL_STORE } from "../shell/persist/names";
import { resetStores } from "../shell/persist/store";
import { LoadingView, mountLoadingView } from "./loading";

let host: FakeHost;
let sendPhase: (phase: InitStep["phase"]) => void;

beforeEach(() => {
  vi.useFakeTimers();
  host = installFakeHost();
  host.on("await_initialization", ({ events }) => {
    sendPhase = (phase) => host.channels.get(events.id)?.({ phase });
    return new Promise(() => {});
  });
});
afterEach(() => {
  cleanup();
  resetDesktopI18n();
  resetStores();
  vi.useRealTimers();
});

const status = () => screen.getByRole("status").textContent;
const progress = () => screen.getByRole("progressbar");

async function mountAt(phase: InitStep["phase"] | undefined) {
  const view = render(() => <LoadingView />);
  await settle();
  if (phase) sendPhase(phase);
  return view;
}

describe("loading view status", () => {
  const INITIAL = "Just a moment...";
  const rows: [InitStep["phase"] | undefined, string, string, string][] = [
    [undefined, INITIAL, INITIAL, INITIAL],
    ["server_waiting", INITIAL, INITIAL, INITIAL],
    ["sqlite_waiting", INITIAL, "Migrating your database", "This may take a couple of minutes"],
    ["done", "All done", "All done", "All done"],
  ];
  test.each(rows)("phase %s at 0, 3 and 9 s", async (phase, at0, at3, at9) => {
    await mountAt(phase);
    expect(status()).toBe(at0);
    vi.advanceTimersByTime(3000);
    expect(status()).toBe(at3);
    vi.advanceTimersByTime(6000);
    expect(status()).toBe(at9);
  });

  test("a migration phase that arrives after 10 s shows the patient text at once", async () => {
    await mountAt("server_waiting");
    vi.advanceTimersByTime(10_000);
    expect(status()).toBe(INITIAL);
    sendPhase("sqlite_waiting");
    expect(status()).toBe("This may take a couple of minutes");
  });
});

describe("loading view progress", () => {
  const value = () => progress().getAttribute("aria-valuenow");
  test("migration events: clamped to 100, at least 25, Done is 100; the done phase is 100", async () => {
    await mountAt("sqlite_waiting");
    await settle();
    expect(value()).toBe("25");
    expect(progress().getAttribute("aria-label")).toBe("Database migration progress");
    host.emit("sqlite-migration-progress", { type: "InProgress", value: 140 });
    expect(value()).toBe("100");
    expect(progress().dataset.progress).toBe("complete");
    host.emit("sqlite-migration-progress", { type: "InProgress", value: 10 });
    expect(value()).toBe("25");
    expect(progress().dataset.progress).toBe("loading");
    host.emit("sqlite-migration-progress", { type: "InProgress", value: 61.6 });
    expect(progress().textContent).toContain("62%");
    host.emit("sqlite-migration-progress", { type: "Done" });
    expect(value()).toBe("100");
    host.emit("sqlite-migration-progress", { type: "InProgress", value: 0 });
    sendPhase("done");
    expect(value()).toBe("100");
  });

  test("unmounting stops the listener and the timers", async () => {
    const view = await mountAt("sqlite_waiting");
    await settle();
    expect(host.listenerCount("sqlite-migration-progress")).toBe(1);
    view.unmount();
    expect(host.listenerCount("sqlite-migration-progress")).toBe(0);
    expect(vi.getTimerCount()).toBe(0);
  });

  test("a failing start-up call is ignored", async () => {
    host.fail("await_initialization", "no sidecar");
    render(() => <LoadingView />);
    await settle();
    expect(status()).toBe("Just a moment...");
  });
});

describe("loading view language", () => {
  afterEach(() => resetDesktopI18n());
  // The loading view shows the stored language's texts: the document says so, and Arabic reads right to left.
  test("a stored ar makes the document Arabic, written right to left", async () => {
    host.store.files.set(GLOBAL_STORE, { language: JSON.stringify({ locale: "ar" }) });
    const root = document.createElement("div");
    const dispose = mountLoadingView(root);
    // The locale's chunk is transformed on first import: slow on a loaded machine.
    await vi.waitFor(
      () => expect([document.documentElement.lang, document.documentElement.dir]).toEqual(["ar", "rtl"]),
      { timeout: 10_000 },
    );
    dispose();
  });

  test("shows nothing until the stored language's texts are in place, then shows them", async () => {
    host.store.files.set(GLOBAL_STORE, { language: JSON.stringify({ locale: "pl" }) });
    const root = document.body.appendChild(document.createElement("div"));
    const seen: string[] = [];
    new MutationObserver(() => seen.push(root.textContent ?? "")).observe(root, {
      subtree: true,
      childList: true,
      characterData: true,
    });
    const dispose = mountLoadingView(root);
    expect(root.childElementCount).toBe(0);
    await vi.waitFor(() => expect(screen.getByRole("status").textContent).toBe("Chwileczkę…"), { timeout: 10_000 });
    expect(seen.filter((text) => text.includes("Just a moment"))).toEqual([]);
    dispose();
    expect(root.childElementCount).toBe(0);
    root.remove();
  });

  test("unmounting before the texts are in place renders nothing", async () => {
    const root = document.body.appendChild(document.createElement("div"));
    mountLoadingView(root)();
    await settle(50);
    await vi.advanceTimersByTimeAsync(100);
    expect(root.childElementCount).toBe(0);
    expect(host.callsOf("await_initialization")).toEqual([]);
    root.remove();
  });
});
