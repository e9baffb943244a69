// Kobalte's dropdown menu with the interface's data attributes on each part.
import { DropdownMenu as Kobalte, type DropdownMenuRootProps } from "@kobalte/core/dropdown-menu";
import { onCleanup, splitProps, type JSX } from "solid-js";
import { pushLayer } from "./layers";

// Each part keeps Kobalte's own (polymorphic) signature.
// lint-ok: a constraint any component's props satisfy (unknown would refuse them all)
function part<C extends (props: any) => JSX.Element>(Part: C, slot: string, component?: string): C {
  return ((props: Record<string, unknown>) => <Part data-slot={slot} data-component={component} {...props} />) as C;
}

// Kobalte's root draws nothing, so the attribute sits on a box that does not affect layout.
function DropdownMenuRoot(
  props: DropdownMenuRootProps & { class?: string; classList?: Record<string, boolean | undefined> },
) {
  const [local, rest] = splitProps(props, ["class", "classList", "onOpenChange"]);
  // While the menu is open Escape is Kobalte's, which closes the menu only.
  let dropLayer: (() => void) | undefined;
  const onOpenChange = (open: boolean) => {
    dropLayer?.();
    dropLayer = open ? pushLayer({}) : undefined;
    local.onOpenChange?.(open);
  };
  onCleanup(() => dropLayer?.());
  return (
    <div data-component="dropdown-menu" class={local.class} classList={local.classList} style={{ display: "contents" }}>
      <Kobalte {...rest} onOpenChange={onOpenChange} />
    </div>
  );
}

export const DropdownMenu = Object.assign(DropdownMenuRoot, {
  Trigger: part(Kobalte.Trigger, "dropdown-menu-trigger"),
  Icon: part(Kobalte.Icon, "dropdown-menu-icon"),
  Portal: Kobalte.Portal,
  Content: part(Kobalte.Content, "dropdown-menu-content", "dropdown-menu-content"),
  Arrow: part(Kobalte.Arrow, "dropdown-menu-arrow"),
  Separator: part(Kobalte.Separator, "dropdown-menu-separator"),
  Group: part(Kobalte.Group, "dropdown-menu-group"),
  GroupLabel: part(Kobalte.GroupLabel, "dropdown-menu-group-label"),
  Item: part(Kobalte.Item, "dropdown-menu-item"),
  ItemLabel: part(Kobalte.ItemLabel, "dropdown-menu-item-label"),
  ItemDescription: part(Kobalte.ItemDescription, "dropdown-menu-item-description"),
  ItemIndicator: part(Kobalte.ItemIndicator, "dropdown-menu-item-indicator"),
  RadioGroup: part(Kobalte.RadioGroup, "dropdown-menu-radio-group"),
  RadioItem: part(Kobalte.RadioItem, "dropdown-menu-radio-item"),
  CheckboxItem: part(Kobalte.CheckboxItem, "dropdown-menu-checkbox-item"),
  Sub: Kobalte.Sub,
  SubTrigger: part(Kobalte.SubTrigger, "dropdown-menu-sub-trigger"),
  SubContent: part(Kobalte.SubContent, "dropdown-menu-sub-content", "dropdown-menu-sub-content"),
});
