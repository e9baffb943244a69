// The file viewer that shared message parts embed; it names the file until
// the viewers are built.
import type { JSX } from "solid-js";

export function FileViewer(props: { path?: string }): JSX.Element {
  return (
    <div data-component="file-viewer" class="truncate p-2 font-mono text-[var(--text-base)]">
      {props.path}
    </div>
  );
}
