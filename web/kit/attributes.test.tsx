// The style sheets find every component by these attributes.
import { cleanup, fireEvent, render, screen } from "@solidjs/testing-library";
import type { JSX } from "solid-js";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { Button, IconButton } from "./button";
import { DropdownMenu } from "./dropdown-menu";
import { Icon } from "./icon";
import { Logo, Mark, Splash } from "./logo";
import { stubAnimations } from "./testing/presence";

beforeEach(() => stubAnimations());
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

const merged = { class: "own", classList: { extra: true, off: false } };

describe("data attributes and class merging", () => {
  it.each<[string, (p: typeof merged) => JSX.Element, Record<string, string>]>([
    [
      "button",
      (p) => (
        <Button {...p} icon="plus">
          Add
        </Button>
      ),
      { "data-variant": "secondary", "data-size": "normal", "data-icon": "plus" },
    ],
    ["icon-button", (p) => <IconButton {...p} icon="close" size="large" aria-label="x" />, { "data-size": "large" }],
    ["icon", (p) => <Icon {...p} name="check" size="small" />, { "data-size": "small", "data-icon": "check" }],
    ["logo-mark", (p) => <Mark {...p} />, { alt: "Halvi" }],
    ["logo-splash", (p) => <Splash {...p} />, { alt: "Halvi" }],
    ["logo", (p) => <Logo {...p} />, { alt: "Halvi" }],
  ])("%s", (component, view, attributes) => {
    const { container } = render(() => view(merged));
    const root = container.querySelector(`[data-component="${component}"]`)!;
    expect(root).not.toBeNull();
    expect(root.getAttribute("class")!.split(" ").sort()).toEqual(["extra", "own"]);
    for (const [name, value] of Object.entries(attributes)) expect(root.getAttribute(name)).toBe(value);
  });

  it("shows a button's icon small and an icon button's by its size", () => {
    render(() => (
      <>
        <Button icon="plus">Add</Button>
        <IconButton icon="close" aria-label="small" />
        <IconButton icon="close" size="large" aria-label="large" />
      </>
    ));
    expect(screen.getByRole("button", { name: "Add" }).querySelector("svg")!.getAttribute("data-size")).toBe("small");
    expect(screen.getByRole("button", { name: "small" }).querySelector("svg")!.getAttribute("data-size")).toBe("small");
    expect(screen.getByRole("button", { name: "large" }).querySelector("svg")!.getAttribute("data-size")).toBe(
      "normal",
    );
  });

  it("marks every part of an open dropdown menu", async () => {
    render(() => (
      <DropdownMenu {...merged}>
        <DropdownMenu.Trigger>
          Menu <DropdownMenu.Icon />
        </DropdownMenu.Trigger>
        <DropdownMenu.Portal>
          <DropdownMenu.Content class="menu">
            <DropdownMenu.Group>
              <DropdownMenu.GroupLabel>Group</DropdownMenu.GroupLabel>
              <DropdownMenu.Item>
                <DropdownMenu.ItemLabel>Edit</DropdownMenu.ItemLabel>
                <DropdownMenu.ItemDescription>Change it</DropdownMenu.ItemDescription>
              </DropdownMenu.Item>
            </DropdownMenu.Group>
            <DropdownMenu.Separator />
            <DropdownMenu.RadioGroup value="a">
              <DropdownMenu.RadioItem value="a">
                <DropdownMenu.ItemIndicator>•</DropdownMenu.ItemIndicator>A
              </DropdownMenu.RadioItem>
            </DropdownMenu.RadioGroup>
            <DropdownMenu.CheckboxItem checked>Check</DropdownMenu.CheckboxItem>
            <DropdownMenu.Sub open>
              <DropdownMenu.SubTrigger>More</DropdownMenu.SubTrigger>
              <DropdownMenu.Portal>
                <DropdownMenu.SubContent>
                  <DropdownMenu.Item>Deep</DropdownMenu.Item>
                </DropdownMenu.SubContent>
              </DropdownMenu.Portal>
            </DropdownMenu.Sub>
            <DropdownMenu.Arrow />
          </DropdownMenu.Content>
        </DropdownMenu.Portal>
      </DropdownMenu>
    ));
    const root = document.querySelector('[data-component="dropdown-menu"]')!;
    expect(root.getAttribute("class")!.split(" ").sort()).toEqual(["extra", "own"]);
    fireEvent.pointerDown(screen.getByRole("button", { name: /Menu/ }), { button: 0, pointerType: "mouse" });
    await Promise.resolve();
    const content = document.querySelector('[data-component="dropdown-menu-content"]')!;
    expect(content.classList.contains("menu")).toBe(true);
    for (const slot of [
      "trigger",
      "icon",
      "content",
      "group",
      "group-label",
      "item",
      "item-label",
      "item-description",
      "separator",
      "radio-group",
      "radio-item",
      "item-indicator",
      "checkbox-item",
      "sub-trigger",
      "sub-content",
      "arrow",
    ])
      expect(document.querySelector(`[data-slot="dropdown-menu-${slot}"]`), slot).not.toBeNull();
    expect(document.querySelector('[data-component="dropdown-menu-sub-content"]')).not.toBeNull();
  });
});
