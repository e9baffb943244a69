// A pick among a few values on Kobalte's select: arrows, Home and End,
// type-ahead, Enter and Escape work as a list box's do, and the list opens
// attached to its button, flipped or shifted to stay in the window.
import { Select as Kobalte } from "@kobalte/core/select";
import { onCleanup, type JSX } from "solid-js";
import { Icon } from "./icon";
import { pushLayer } from "./layers";

export interface SelectOption<T> {
  value: T;
  label: string;
}

export interface SelectProps<T extends string | number> {
  value: T;
  options: readonly SelectOption<T>[];
  onChange: (value: T) => void;
  /** The control's accessible name, where no label names it. */
  label?: string;
  class?: string;
  "data-slot"?: string;
}

export function Select<T extends string | number>(props: SelectProps<T>): JSX.Element {
  const selected = () => props.options.find((o) => o.value === props.value);
  // While the list is open Escape is Kobalte's, which closes the list only.
  let dropLayer: (() => void) | undefined;
  const onOpenChange = (open: boolean) => {
    dropLayer?.();
    dropLayer = open ? pushLayer({}) : undefined;
  };
  onCleanup(() => dropLayer?.());
  return (
    <Kobalte<SelectOption<T>>
      data-component="select"
      data-slot={props["data-slot"]}
      class={props.class}
      options={[...props.options]}
      optionValue={(o) => String(o.value)}
      optionTextValue="label"
      value={selected() ?? null}
      onChange={(option) => option && option.value !== props.value && props.onChange(option.value)}
      onOpenChange={onOpenChange}
      disallowEmptySelection
      gutter={4}
      placement="bottom-end"
      itemComponent={(item) => (
        <Kobalte.Item item={item.item} data-slot="select-item" data-value={String(item.item.rawValue.value)}>
          <Kobalte.ItemLabel data-slot="select-item-label">{item.item.rawValue.label}</Kobalte.ItemLabel>
          <Kobalte.ItemIndicator data-slot="select-item-indicator">
            <Icon name="check" size="small" />
          </Kobalte.ItemIndicator>
        </Kobalte.Item>
      )}
    >
      <Kobalte.Trigger data-slot="select-trigger" aria-label={props.label}>
        <Kobalte.Value<SelectOption<T>> data-slot="select-value">
          {(state) => state.selectedOption()?.label ?? String(props.value)}
        </Kobalte.Value>
        <Kobalte.Icon data-slot="select-icon">
          <Icon name="chevron-down" size="small" />
        </Kobalte.Icon>
      </Kobalte.Trigger>
      <Kobalte.Portal>
        <Kobalte.Content data-component="select-content">
          <Kobalte.Listbox data-slot="select-listbox" />
        </Kobalte.Content>
      </Kobalte.Portal>
    </Kobalte>
  );
}
