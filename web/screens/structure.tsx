import type { JSX } from "solid-js";
import { PlaceholderScreen } from "./screen";

export default function Structure(): JSX.Element {
  return <PlaceholderScreen name="structure" />;
}
