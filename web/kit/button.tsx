import { Button as Kobalte } from "@kobalte/core/button";
import { Show, splitProps, type ComponentProps, type JSX } from "solid-js";
import { Icon, type IconName, type IconSize } from "./icon";

export type ButtonVariant = "primary" | "secondary" | "ghost" | "danger" | (string & {});
export type ButtonSize = "small" | "normal" | "large";

export interface ButtonProps extends ComponentProps<"button"> {
  variant?: ButtonVariant;
  size?: ButtonSize;
  /** Shown small before the children. */
  icon?: IconName;
}

export function Button(props: ButtonProps): JSX.Element {
  const [local, rest] = splitProps(props, ["variant", "size", "icon", "class", "classList", "children"]);
  return (
    <Kobalte
      data-component="button"
      data-size={local.size ?? "normal"}
      data-variant={local.variant ?? "secondary"}
      data-icon={local.icon}
      class={local.class}
      classList={local.classList}
      {...rest}
    >
      <Show when={local.icon}>{(name) => <Icon name={name()} size="small" />}</Show>
      {local.children}
    </Kobalte>
  );
}

export interface IconButtonProps extends ComponentProps<"button"> {
  icon: IconName;
  variant?: ButtonVariant;
  size?: ButtonSize;
  iconSize?: IconSize;
}

export function IconButton(props: IconButtonProps): JSX.Element {
  const [local, rest] = splitProps(props, ["icon", "variant", "size", "iconSize", "class", "classList"]);
  const iconSize = (): IconSize => local.iconSize ?? (local.size === "large" ? "normal" : "small");
  return (
    <Kobalte
      data-component="icon-button"
      data-size={local.size ?? "normal"}
      data-variant={local.variant ?? "secondary"}
      data-icon={local.icon}
      class={local.class}
      classList={local.classList}
      {...rest}
    >
      <Icon name={local.icon} size={iconSize()} />
    </Kobalte>
  );
}
