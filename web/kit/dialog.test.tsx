import { cleanup, fireEvent, render, screen } from "@solidjs/testing-library";
import { createContext, createSignal, ErrorBoundary, lazy, onCleanup, Show, useContext, type JSX } from "solid-js";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { CLOSE_DELAY_MS, Dialog, DialogProvider, showChunk, useDialog, type DialogApi } from "./dialog";
import { pushLayer } from "./layers";

let api: DialogApi;
function Grab(): JSX.Element {
  api = useDialog();
  return null;
}
const mount = (inner?: () => JSX.Element) =>
  render(() => (
    <DialogProvider>
      <Grab />
      {inner?.()}
    </DialogProvider>
  ));

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe("dialog stack", () => {
  test("a second dialog replaces the first at once, without its closing animation", () => {
    mount();
    const first = vi.fn();
    api.show(() => <Dialog title="First">one</Dialog>, first);
    expect(screen.getByRole("dialog", { name: "First" })).toBeTruthy();
    api.show(() => <Dialog title="Second">two</Dialog>);
    expect(screen.queryByRole("dialog", { name: "First" })).toBeNull();
    expect(screen.getByRole("dialog", { name: "Second" }).hasAttribute("data-closing")).toBe(false);
    expect(screen.getAllByRole("dialog")).toHaveLength(1);
    expect(first).not.toHaveBeenCalled();
  });

  test("closing twice calls onClose once; the dialog animates out and goes after 100 ms", () => {
    mount();
    const onClose = vi.fn();
    api.show(() => <Dialog title="Once">x</Dialog>, { onClose });
    api.close();
    api.close();
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(screen.getByRole("dialog", { name: "Once" }).hasAttribute("data-closing")).toBe(true);
    vi.advanceTimersByTime(CLOSE_DELAY_MS - 1);
    expect(screen.queryByRole("dialog")).not.toBeNull();
    vi.advanceTimersByTime(1);
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(api.active()).toBeUndefined();
  });

  test("a dialog opened during another's closing delay is not cleared by the old timer", () => {
    mount();
    api.show(() => <Dialog title="Old">x</Dialog>);
    api.close();
    api.show(() => <Dialog title="New">y</Dialog>);
    vi.advanceTimersByTime(CLOSE_DELAY_MS * 2);
    expect(screen.getByRole("dialog", { name: "New" })).toBeTruthy();
    expect(api.active()).toBeDefined();
  });

  test("Escape closes the dialog before other handlers see it", () => {
    const other = vi.fn();
    document.addEventListener("keydown", other);
    mount();
    const onClose = vi.fn();
    api.show(() => <Dialog title="Esc">x</Dialog>, onClose);
    fireEvent.keyDown(screen.getByRole("dialog"), { key: "Escape" });
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(other).not.toHaveBeenCalled();
    document.removeEventListener("keydown", other);
    // With no dialog open, Escape is left alone.
    vi.advanceTimersByTime(CLOSE_DELAY_MS);
    const later = vi.fn();
    document.addEventListener("keydown", later);
    fireEvent.keyDown(document.body, { key: "Escape" });
    expect(later).toHaveBeenCalledTimes(1);
    document.removeEventListener("keydown", later);
  });

  test("a dialog of a chunk of its own shows once the chunk is in, and its content takes Escape before the stack", async () => {
    let load!: (module: { default: () => JSX.Element }) => void;
    const taken = vi.fn();
    // Content with a list of its own, open as it mounts, that closes on Escape.
    const Content = (): JSX.Element => {
      onCleanup(pushLayer({ onEscape: taken }));
      return <Dialog title="Chunk">x</Dialog>;
    };
    const Chunk = lazy(() => new Promise<{ default: () => JSX.Element }>((resolve) => (load = resolve)));
    mount();
    showChunk(api, Chunk, () => <Chunk />);
    expect(api.active()).toBeUndefined();
    load({ default: Content });
    await vi.waitFor(() => expect(screen.getByRole("dialog", { name: "Chunk" })).toBeTruthy());
    fireEvent.keyDown(screen.getByRole("dialog"), { key: "Escape" });
    expect(taken).toHaveBeenCalledTimes(1);
    expect(screen.getByRole("dialog").hasAttribute("data-closing")).toBe(false);
  });

  test.each([
    [undefined, 1],
    [true, 1],
    [false, 0],
  ])("an outside click with dismissOnOutside %s closes it %i times", (dismissOnOutside, closes) => {
    mount();
    const onClose = vi.fn();
    api.show(() => <Dialog title="Out">x</Dialog>, { onClose, dismissOnOutside });
    vi.advanceTimersByTime(0);
    const overlay = document.querySelector<HTMLElement>('[data-component="dialog-overlay"]')!;
    fireEvent.pointerDown(overlay, { button: 0, pointerType: "mouse" });
    fireEvent.pointerUp(overlay, { button: 0, pointerType: "mouse" });
    fireEvent.click(overlay);
    expect(onClose).toHaveBeenCalledTimes(closes);
    // A click inside never closes.
    fireEvent.pointerDown(screen.getByText("x"));
    expect(onClose).toHaveBeenCalledTimes(closes);
  });

  test("a dialog opened from inside another still reaches the opener's contexts", () => {
    const Project = createContext<string>();
    function Opener(): JSX.Element {
      const dialog = useDialog();
      return (
        <button
          onClick={() =>
            dialog.show(() => (
              <Dialog title="Outer">
                <Inner />
              </Dialog>
            ))
          }
        >
          open
        </button>
      );
    }
    function Inner(): JSX.Element {
      const dialog = useDialog();
      return (
        <button onClick={() => dialog.show(() => <Dialog title="Nested">{useContext(Project) ?? "lost"}</Dialog>)}>
          nested
        </button>
      );
    }
    mount(() => (
      <Project.Provider value="halvi-project">
        <Opener />
      </Project.Provider>
    ));
    fireEvent.click(screen.getByRole("button", { name: "open" }));
    fireEvent.click(screen.getByRole("button", { name: "nested" }));
    expect(screen.getByRole("dialog", { name: "Nested" }).textContent).toContain("halvi-project");
    expect(screen.queryByRole("dialog", { name: "Outer" })).toBeNull();
  });

  test("the frame focuses its autofocus element and hides an empty header", () => {
    mount();
    api.show(() => (
      <Dialog>
        <input aria-label="first" />
        <input aria-label="wanted" autofocus />
      </Dialog>
    ));
    vi.advanceTimersByTime(0);
    expect(document.activeElement).toBe(screen.getByRole("textbox", { name: "wanted" }));
    expect(screen.queryByRole("button", { name: "Close" })).toBeNull();
    api.show(() => <Dialog title="Titled">x</Dialog>);
    expect(screen.getByRole("button", { name: "Close" })).toBeTruthy();
  });

  // Content that throws at once, or later on an update, hands the window to the
  // error boundary: no overlay of the dialog may stay over the error page.
  test.each(["at once", "on an update"])("a dialog whose content throws %s leaves with the boundary", (when) => {
    const [broken, setBroken] = createSignal(when === "at once");
    const Fails = () => (
      <Show when={broken()} fallback={<p>fine</p>}>
        {(() => {
          throw new Error("content failed");
        })()}
      </Show>
    );
    render(() => (
      <ErrorBoundary fallback={(error) => <p data-testid="error-page">{String(error)}</p>}>
        <DialogProvider>
          <Grab />
        </DialogProvider>
      </ErrorBoundary>
    ));
    api.show(() => (
      <Dialog title="Broken">
        <Fails />
      </Dialog>
    ));
    setBroken(true);
    expect(screen.getByTestId("error-page").textContent).toContain("content failed");
    expect(document.querySelector('[data-component="dialog-overlay"]')).toBeNull();
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(document.body.style.pointerEvents).not.toBe("none");
  });

  test("useDialog outside the provider throws", () => {
    expect(() => render(() => <Grab />)).toThrow("useDialog must be used within a DialogProvider");
  });
});
