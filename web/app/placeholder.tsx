// Stands in for a screen or the sidebar while its script chunk loads.
import type { JSX } from "solid-js";

export function Loading(): JSX.Element {
  return <div data-component="loading" class="size-full min-h-0 flex-1" />;
}
