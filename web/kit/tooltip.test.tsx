import { cleanup, fireEvent, render, screen } from "@solidjs/testing-library";
import { createSignal } from "solid-js";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { stubAnimations } from "./testing/presence";
import { Tooltip } from "./tooltip";

beforeEach(() => {
  vi.useFakeTimers();
  stubAnimations();
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const tooltip = () => document.querySelector('[data-component="tooltip"]');
const trigger = () => document.querySelector('[data-component="tooltip-trigger"]')!;

function hover() {
  fireEvent.pointerEnter(trigger(), { pointerType: "mouse" });
  vi.advanceTimersByTime(1000);
}

function leave() {
  fireEvent.pointerLeave(trigger(), { pointerType: "mouse" });
  vi.advanceTimersByTime(50);
}

describe("Tooltip", () => {
  it("opens on hover and closes at once when the pointer leaves", () => {
    render(() => (
      <Tooltip value="Hint" placement="bottom">
        <button>Target</button>
      </Tooltip>
    ));
    expect(tooltip()).toBeNull();
    hover();
    expect(tooltip()!.textContent).toBe("Hint");
    expect(tooltip()!.getAttribute("data-placement")).toBe("bottom");
    leave();
    expect(tooltip()).toBeNull();
  });

  it.each([
    ["a pointer press", () => fireEvent.pointerDown(trigger(), { pointerType: "mouse" })],
    ["Enter", () => fireEvent.keyDown(screen.getByRole("button"), { key: "Enter" })],
    ["Space", () => fireEvent.keyDown(screen.getByRole("button"), { key: " " })],
  ])("closes after %s and stays blocked until the pointer leaves", (_, press) => {
    render(() => (
      <Tooltip value="Hint">
        <button>Target</button>
      </Tooltip>
    ));
    hover();
    press();
    expect(tooltip()).toBeNull();
    // Still over the trigger: hovering again must not bring it back.
    hover();
    expect(tooltip()).toBeNull();
    leave();
    hover();
    expect(tooltip()).not.toBeNull();
  });

  it("stays closed while something inside the trigger is expanded", async () => {
    const [menu, setMenu] = createSignal(false);
    render(() => (
      <Tooltip value="Hint">
        <button aria-expanded={menu() ? "true" : "false"}>Menu</button>
        <span data-expanded={menu() ? "" : undefined} />
      </Tooltip>
    ));
    setMenu(true);
    await vi.advanceTimersByTimeAsync(0);
    hover();
    expect(tooltip()).toBeNull();
    setMenu(false);
    await vi.advanceTimersByTimeAsync(0);
    expect(tooltip()).not.toBeNull();
  });

  it("shows when forced, whatever the pointer does, and renders only the children when inactive", () => {
    const [inactive, setInactive] = createSignal(false);
    render(() => (
      <Tooltip value="Copied" forceOpen={!inactive()} inactive={inactive()}>
        <button>Copy</button>
      </Tooltip>
    ));
    expect(tooltip()!.hasAttribute("data-force-open")).toBe(true);
    fireEvent.pointerDown(trigger(), { pointerType: "mouse" });
    expect(tooltip()).not.toBeNull();
    setInactive(true);
    expect(tooltip()).toBeNull();
    expect(document.querySelector('[data-component="tooltip-trigger"]')).toBeNull();
    expect(screen.getByRole("button", { name: "Copy" })).toBeTruthy();
  });
});
