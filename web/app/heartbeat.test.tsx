import { cleanup, render } from "@solidjs/testing-library";
import { afterEach, beforeEach, expect, test, vi } from "vitest";
import { createPlatform } from "../shell/platform";
import { PlatformProvider } from "../shell/platform-context";
import { installFakeHost, settle, type FakeHost } from "../shell/testing/fake-host";
import { Heartbeat, HEARTBEAT_MS } from "./heartbeat";

let host: FakeHost;
const beats = () => host.callsOf("renderer_heartbeat").length;

beforeEach(() => {
  vi.useFakeTimers();
  host = installFakeHost();
  host.on("renderer_heartbeat", () => null);
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

function setVisibility(state: "visible" | "hidden") {
  Object.defineProperty(document, "visibilityState", { configurable: true, get: () => state });
  document.dispatchEvent(new Event("visibilitychange"));
}

test("beats at mount, every 5 s, on focus and on becoming visible, and stops when unmounted", async () => {
  const view = render(() => (
    <PlatformProvider value={createPlatform()}>
      <Heartbeat />
    </PlatformProvider>
  ));
  expect(beats()).toBe(1);
  vi.advanceTimersByTime(HEARTBEAT_MS - 1);
  expect(beats()).toBe(1);
  vi.advanceTimersByTime(1);
  expect(beats()).toBe(2);
  vi.advanceTimersByTime(2 * HEARTBEAT_MS);
  expect(beats()).toBe(4);
  window.dispatchEvent(new Event("focus"));
  expect(beats()).toBe(5);
  setVisibility("hidden");
  expect(beats()).toBe(5);
  setVisibility("visible");
  expect(beats()).toBe(6);

  view.unmount();
  vi.advanceTimersByTime(3 * HEARTBEAT_MS);
  window.dispatchEvent(new Event("focus"));
  setVisibility("visible");
  expect(beats()).toBe(6);
});

test("a failing heartbeat is ignored and the next one still goes out", async () => {
  host.fail("renderer_heartbeat", "window gone");
  const view = render(() => (
    <PlatformProvider value={createPlatform()}>
      <Heartbeat />
    </PlatformProvider>
  ));
  await settle();
  vi.advanceTimersByTime(HEARTBEAT_MS);
  await settle();
  expect(beats()).toBe(2);
  view.unmount();
});
