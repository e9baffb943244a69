import type { JSX } from "solid-js";
import { PlaceholderScreen } from "./screen";

export default function MemoryBank(): JSX.Element {
  return <PlaceholderScreen name="memory-bank" />;
}
