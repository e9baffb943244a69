// The frame of a screen that is not built yet.
import type { JSX } from "solid-js";

export function PlaceholderScreen(props: { name: string; children?: JSX.Element }): JSX.Element {
  return (
    <main data-component={props.name} class="flex min-h-0 flex-1 flex-col items-center justify-center gap-4">
      {props.children}
    </main>
  );
}
