import type { JSX } from "solid-js";
import { Logo } from "../kit/logo";
import { PlaceholderScreen } from "./screen";

export default function Home(): JSX.Element {
  return (
    <PlaceholderScreen name="home">
      <Logo class="w-40 opacity-60" />
    </PlaceholderScreen>
  );
}
