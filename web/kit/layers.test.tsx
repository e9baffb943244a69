import { cleanup, fireEvent, render, screen } from "@solidjs/testing-library";
import { createEffect, createSignal, on, onCleanup, Show, type JSX } from "solid-js";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { Dialog, DialogProvider, useDialog, type DialogApi } from "./dialog";
import { DropdownMenu } from "./dropdown-menu";
import { pushLayer } from "./layers";
import { Select } from "./select";
import { stubAnimations } from "./testing/presence";

let api: DialogApi;
function Grab(): JSX.Element {
  api = useDialog();
  return null;
}

// A layer of the dialog's content that opens on demand and listens, as the
// settings' shortcut rows do, on the window after the stack mounted.
function Capture(): JSX.Element {
  const [waiting, setWaiting] = createSignal(false);
  const swallow = (e: KeyboardEvent) => waiting() && e.stopImmediatePropagation();
  window.addEventListener("keydown", swallow, true);
  onCleanup(() => window.removeEventListener("keydown", swallow, true));
  createEffect(on(waiting, (now) => now && onCleanup(pushLayer({ onEscape: () => setWaiting(false) }))));
  return (
    <>
      <button onClick={() => setWaiting(true)}>capture</button>
      <Show when={waiting()}>
        <span data-testid="inner">waiting for keys</span>
      </Show>
    </>
  );
}

function Form(): JSX.Element {
  const [on, setOn] = createSignal(false);
  let drop = () => {};
  return (
    <>
      <button onClick={() => (setOn(true), (drop = pushLayer({ onEscape: () => (drop(), setOn(false)) })))}>
        form
      </button>
      <Show when={on()}>
        <input data-testid="inner" />
      </Show>
    </>
  );
}

function Choice(): JSX.Element {
  const [value, setValue] = createSignal("a");
  return (
    <Select
      label="choice"
      value={value()}
      onChange={setValue}
      options={[
        { value: "a", label: "Apple" },
        { value: "b", label: "Banana" },
      ]}
    />
  );
}

function Menu(): JSX.Element {
  return (
    <DropdownMenu>
      <DropdownMenu.Trigger>menu</DropdownMenu.Trigger>
      <DropdownMenu.Portal>
        <DropdownMenu.Content data-testid="inner">
          <DropdownMenu.Item>
            <DropdownMenu.ItemLabel>Edit</DropdownMenu.ItemLabel>
          </DropdownMenu.Item>
        </DropdownMenu.Content>
      </DropdownMenu.Portal>
    </DropdownMenu>
  );
}

const press = (el: Element) => {
  fireEvent.pointerDown(el, { button: 0, pointerType: "mouse" });
  fireEvent.pointerUp(el, { button: 0, pointerType: "mouse" });
  fireEvent.click(el);
};
const inner = () => document.querySelector('[data-testid="inner"], [role="listbox"]');
const escape = () => fireEvent.keyDown(document.activeElement ?? document.body, { key: "Escape" });

beforeEach(() => {
  vi.useFakeTimers({ shouldAdvanceTime: true });
  stubAnimations();
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("Escape takes one layer", () => {
  test.each([
    ["a key capture", Capture, "capture"],
    ["a form over the list", Form, "form"],
    ["a choice's open list", Choice, "choice"],
    ["a row's menu", Menu, "menu"],
  ])("%s closes first, then the dialog", async (_name, Content, opener) => {
    render(() => (
      <DialogProvider>
        <Grab />
      </DialogProvider>
    ));
    const onClose = vi.fn();
    api.show(
      () => (
        <Dialog title="Layers">
          <Content />
        </Dialog>
      ),
      onClose,
    );
    await vi.advanceTimersByTimeAsync(20);
    const button = screen.getByRole("button", { name: new RegExp(opener) });
    button.focus();
    press(button);
    await vi.advanceTimersByTimeAsync(50);
    expect(inner()).not.toBeNull();

    escape();
    await vi.advanceTimersByTimeAsync(200);
    expect(inner()).toBeNull();
    expect(onClose).not.toHaveBeenCalled();
    expect(screen.getByRole("dialog", { name: "Layers" }).hasAttribute("data-closing")).toBe(false);

    escape();
    expect(onClose).toHaveBeenCalledTimes(1);
  });
});
