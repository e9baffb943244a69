import { For, splitProps, type JSX } from "solid-js";
import { ICONS, type IconName } from "./icons";

export type { IconName } from "./icons";

export type IconSize = "small" | "normal" | "medium" | "large";

const PIXELS: Record<IconSize, number> = { small: 16, normal: 20, medium: 24, large: 32 };

export interface IconProps extends Omit<JSX.SvgSVGAttributes<SVGSVGElement>, "name"> {
  name: IconName;
  size?: IconSize;
}

export function isIconName(name: string): name is IconName {
  return Object.hasOwn(ICONS, name);
}

export function Icon(props: IconProps): JSX.Element {
  const [local, rest] = splitProps(props, ["name", "size", "class", "classList"]);
  const pixels = () => PIXELS[local.size ?? "normal"];
  return (
    <svg
      data-component="icon"
      data-icon={local.name}
      data-size={local.size ?? "normal"}
      class={local.class}
      classList={local.classList}
      width={pixels()}
      height={pixels()}
      viewBox="0 0 20 20"
      fill="none"
      stroke="currentColor"
      stroke-width="1.5"
      stroke-linecap="round"
      stroke-linejoin="round"
      aria-hidden="true"
      {...rest}
    >
      <For each={ICONS[local.name] ?? []}>{(d) => <path d={d} />}</For>
    </svg>
  );
}
