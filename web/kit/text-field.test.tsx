import { cleanup, fireEvent, render, screen } from "@solidjs/testing-library";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { stubAnimations } from "./testing/presence";
import { TextField } from "./text-field";

let clipboard: string[];

beforeEach(() => {
  vi.useFakeTimers();
  stubAnimations();
  clipboard = [];
  vi.spyOn(navigator.clipboard, "writeText").mockImplementation(async (text) => void clipboard.push(text));
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const copyButton = () => document.querySelector<HTMLButtonElement>('[data-slot="input-copy-button"]')!;
const tooltip = () => document.querySelector('[data-component="tooltip"]');

describe("TextField", () => {
  it("copies, shows Copied with a check forced open for 2 s, then returns", async () => {
    render(() => <TextField label="Details" value="stack trace" readOnly copyable />);
    expect(copyButton().getAttribute("aria-label")).toBe("Copy to clipboard");
    expect(copyButton().querySelector('[data-icon="copy"]')).not.toBeNull();

    fireEvent.click(copyButton());
    await vi.advanceTimersByTimeAsync(0);
    expect(clipboard).toEqual(["stack trace"]);
    expect(screen.getByRole("button", { name: "Copied" }).querySelector('[data-icon="check"]')).not.toBeNull();
    expect(tooltip()!.textContent).toBe("Copied");

    await vi.advanceTimersByTimeAsync(1999);
    expect(copyButton().getAttribute("aria-label")).toBe("Copied");
    await vi.advanceTimersByTimeAsync(1);
    expect(copyButton().getAttribute("aria-label")).toBe("Copy to clipboard");
    expect(tooltip()).toBeNull();
  });

  it("copies a link from anywhere in the field, falling back to the default value", async () => {
    render(() => <TextField label="Address" defaultValue="http://a.test" readOnly copyable copyKind="link" />);
    expect(screen.getByRole("button", { name: "Copy link" }).querySelector('[data-icon="link"]')).not.toBeNull();
    fireEvent.click(screen.getByRole("textbox"));
    await vi.advanceTimersByTimeAsync(0);
    expect(clipboard).toEqual(["http://a.test"]);
    expect(copyButton().getAttribute("aria-label")).toBe("Copied");
  });

  it("copies what the user typed into an uncontrolled field", async () => {
    render(() => <TextField label="Name" copyable />);
    const input = screen.getByRole("textbox") as HTMLInputElement;
    input.value = "typed";
    fireEvent.input(input);
    fireEvent.click(copyButton());
    await vi.advanceTimersByTimeAsync(0);
    expect(clipboard).toEqual(["typed"]);
  });

  it("keeps its label when clipboard access fails", async () => {
    vi.mocked(navigator.clipboard.writeText).mockRejectedValue(new Error("denied"));
    render(() => <TextField label="Details" value="x" copyable />);
    fireEvent.click(copyButton());
    await vi.advanceTimersByTimeAsync(0);
    expect(copyButton().getAttribute("aria-label")).toBe("Copy to clipboard");
  });

  it("labels, describes and reports errors on its slots, merging class and classList", () => {
    render(() => (
      <TextField
        label="Server address"
        hideLabel
        description="Where it runs"
        error="Could not connect"
        class="wide"
        classList={{ dim: true }}
        multiline
      />
    ));
    const root = document.querySelector('[data-component="input"]')!;
    expect(root.className.split(" ").sort()).toEqual(["dim", "wide"]);
    expect(screen.getByRole("textbox", { name: "Server address" }).tagName).toBe("TEXTAREA");
    expect(root.querySelector('[data-slot="input-label"]')!.classList.contains("sr-only")).toBe(true);
    expect(root.querySelector('[data-slot="input-description"]')!.textContent).toBe("Where it runs");
    expect(root.querySelector('[data-slot="input-error"]')!.textContent).toBe("Could not connect");
    expect(screen.getByRole("textbox").getAttribute("aria-invalid")).toBe("true");
  });
});
