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

// The attributes both kinds of button carry.
function Frame(props: ButtonProps & { component: string }): JSX.Element {
  const [local, rest] = splitProps(props, ["component", "variant", "size", "icon", "class", "classList"]);
  return (
    <Kobalte
      data-component={local.component}
      data-size={local.size ?? "normal"}
      data-variant={local.variant ?? "secondary"}
      data-icon={local.icon}
      class={local.class}
      classList={local.classList}
      {...rest}
    />
  );
}

export function Button(props: ButtonProps): JSX.Element {
  const [local, rest] = splitProps(props, ["children"]);
  return (
    <Frame {...rest} component="button">
      <Show when={rest.icon}>{(name) => <Icon name={name()} size="small" />}</Show>
      {local.children}
    </Frame>
  );
}

export interface IconButtonProps extends ComponentProps<"button"> {
  icon: IconName;
  variant?: ButtonVariant;
  size?: ButtonSize;
  iconSize?: IconSize;
}

export function IconButton(props: IconButtonProps): JSX.Element {
  const [local, rest] = splitProps(props, ["iconSize", "children"]);
  const iconSize = (): IconSize => local.iconSize ?? (rest.size === "large" ? "normal" : "small");
  return (
    <Frame {...rest} component="icon-button">
      <Icon name={rest.icon} size={iconSize()} />
    </Frame>
  );
}
