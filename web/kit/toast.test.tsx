import { cleanup, fireEvent, render, screen } from "@solidjs/testing-library";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { stubAnimations } from "./testing/presence";
import { showToast, toaster, ToastRegion } from "./toast";

const toasts = () => Array.from(document.querySelectorAll('[data-component="toast"]'));
const texts = () => toasts().map((t) => t.querySelector('[data-slot="toast-description"]')?.textContent);

beforeEach(() => {
  vi.useFakeTimers();
  stubAnimations();
});
afterEach(() => {
  cleanup();
  toaster.clear();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("toasts", () => {
  it("shows a toast made before the region mounts once it mounts", () => {
    showToast("early");
    expect(toasts()).toHaveLength(0);
    render(() => <ToastRegion />);
    expect(texts()).toEqual(["early"]);
  });

  it.each([
    [0, "Notifications (0)"],
    [1, "Notifications (1)"],
    // The region shows at most three at a time.
    [4, "Notifications (3)"],
  ])("labels the region with the count of toasts shown: %i toasts", async (count, label) => {
    render(() => <ToastRegion />);
    for (let i = 0; i < count; i++) showToast(`toast ${i}`);
    await Promise.resolve();
    expect(document.querySelector('[data-component="toast-region"]')!.getAttribute("aria-label")).toBe(label);
  });

  it.each([
    ["Cannot reach `http://10.0.0.5:4096`", "Cannot reach ", ["http://10.0.0.5:4096"]],
    ["`a` and `<b>`", " and ", ["a", "<b>"]],
    ["no code here", "no code here", []],
    ["one ` alone", "one ` alone", []],
    ["`x` then ` unpaired", " then ` unpaired", ["x"]],
  ])("shows backticked parts of %j as code, as text", (description, plain, code) => {
    render(() => <ToastRegion />);
    showToast(description);
    const shown = document.querySelector('[data-slot="toast-description"]')!;
    expect([...shown.querySelectorAll("code")].map((c) => c.textContent)).toEqual(code);
    expect(
      [...shown.childNodes]
        .filter((n) => n.nodeType === 3)
        .map((n) => n.textContent)
        .join(""),
    ).toBe(plain);
    expect(shown.querySelector("b")).toBeNull();
  });

  it("renders the parts of a full toast", () => {
    render(() => <ToastRegion />);
    showToast({ variant: "error", title: "Request failed", description: "boom", icon: "warning" });
    const [toast] = toasts();
    expect(toast!.getAttribute("data-variant")).toBe("error");
    expect(toast!.querySelector('[data-slot="toast-icon"] [data-icon="warning"]')).not.toBeNull();
    expect(toast!.querySelector('[data-slot="toast-title"]')!.textContent).toBe("Request failed");
    expect(screen.getByRole("button", { name: "Dismiss" }).getAttribute("data-slot")).toBe("toast-close-button");
    expect(document.querySelector('[data-component="toast-region"] [data-slot="toast-list"]')).not.toBeNull();
  });

  it("runs an action's handler and then closes the toast", () => {
    render(() => <ToastRegion />);
    const seen: number[] = [];
    showToast({ description: "saved", actions: [{ label: "Undo", onClick: () => seen.push(toasts().length) }] });
    fireEvent.click(screen.getByRole("button", { name: "Undo" }));
    // The handler ran while the toast was still there.
    expect(seen).toEqual([1]);
    expect(toasts()).toHaveLength(0);
  });

  it("closes after 5 s unless persistent or given its own duration", () => {
    render(() => <ToastRegion />);
    showToast("plain");
    showToast({ description: "sticky", persistent: true });
    showToast({ description: "long", duration: 8000 });
    vi.advanceTimersByTime(5001);
    expect(texts()).toEqual(["sticky", "long"]);
    vi.advanceTimersByTime(3000);
    expect(texts()).toEqual(["sticky"]);
    vi.advanceTimersByTime(60_000);
    expect(texts()).toEqual(["sticky"]);
    fireEvent.click(screen.getByRole("button", { name: "Dismiss" }));
    expect(toasts()).toHaveLength(0);
  });

  it("shows at most three at a time, the next one when one closes", () => {
    render(() => <ToastRegion />);
    const ids = ["1", "2", "3", "4"].map((d) => showToast({ description: d, persistent: true }));
    expect(texts()).toEqual(["1", "2", "3"]);
    toaster.dismiss(ids[0]!);
    expect(texts()).toEqual(["2", "3", "4"]);
  });

  it("updates a toast in place and replaces a pending one when its promise settles", async () => {
    render(() => <ToastRegion />);
    const id = showToast({ description: "first", persistent: true });
    toaster.update(id, { description: "second", persistent: true });
    expect(texts()).toEqual(["second"]);
    toaster.clear();

    let resolve!: (n: number) => void;
    toaster.promise(new Promise<number>((r) => (resolve = r)), {
      pending: "working",
      fulfilled: (n) => ({ description: `done ${n}`, persistent: true }),
      rejected: "failed",
    });
    expect(texts()).toEqual(["working"]);
    resolve(3);
    await vi.advanceTimersByTimeAsync(0);
    expect(texts()).toEqual(["done 3"]);
  });
});
