import { splitProps, type ComponentProps, type JSX } from "solid-js";
import logoUrl from "./assets/halvi-logo.svg";
import markUrl from "./assets/halvi-mark.svg";

const ALT = "Halvi";

type ImageProps = Omit<ComponentProps<"img">, "src" | "alt">;

function image(component: string, src: string) {
  return (props: ImageProps): JSX.Element => {
    const [local, rest] = splitProps(props, ["class", "classList"]);
    return (
      <img data-component={component} src={src} alt={ALT} class={local.class} classList={local.classList} {...rest} />
    );
  };
}

export const Mark = image("logo-mark", markUrl);
/** The large mark of the loading view; `ref` reaches its image element. */
export const Splash = image("logo-splash", markUrl);
export const Logo = image("logo", logoUrl);
