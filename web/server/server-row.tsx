// One server as the lists show it: its health dot, name (with the full name
// and version in a tooltip when cut), badge, and the marks for a missing
// password and the saved user name.
import { createSignal, onCleanup, Show, type JSX } from "solid-js";
import { Tooltip } from "../kit/tooltip";
import { serverName, type ServerEntry } from "./entry";
import type { HealthRecord } from "./health";

/** Known to be down; a server that only wants credentials is not. */
export const refused = (health: HealthRecord | undefined) => health?.healthy === false && !health.unauthorized;

export function ServerRow(props: {
  entry: ServerEntry;
  health?: HealthRecord;
  badge?: string;
  showCredentials?: boolean;
  noUsername: string;
  dimmed?: boolean;
  /** The text that marks a server whose password must be given again. */
  needsPassword?: string;
  /** Says, naming the server, that it cannot be reached; the dimming alone said nothing to a reader. */
  unreachable?: string;
}): JSX.Element {
  const version = () => (props.health?.version ? `v${props.health.version}` : undefined);
  const tooltip = () => [serverName(props.entry, true), version()].filter(Boolean).join(" ");
  // Measured as the name is laid out, and again whenever its box changes.
  const [truncated, setTruncated] = createSignal(false);
  const watchName = (name: HTMLSpanElement) => {
    const measure = () => setTruncated(name.scrollWidth > name.clientWidth);
    if (typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(measure);
    observer.observe(name);
    onCleanup(() => observer.disconnect());
  };
  return (
    <div
      data-component="server-row"
      class="flex min-w-0 items-center gap-2"
      data-unreachable={props.dimmed ? "" : undefined}
    >
      <Tooltip value={tooltip()} inactive={!props.entry.displayName && !truncated()}>
        <span ref={watchName} data-slot="server-row-name" class="truncate">
          {serverName(props.entry)}
        </span>
      </Tooltip>
      <Show when={props.badge ?? version()}>{(text) => <span data-slot="server-row-badge">{text()}</span>}</Show>
      <Show when={props.needsPassword}>
        <span data-slot="server-row-needs-password">{props.needsPassword}</span>
      </Show>
      <Show when={props.unreachable}>
        <span data-slot="server-row-unreachable" role="status" class="truncate">
          {props.unreachable}
        </span>
      </Show>
      <Show when={props.showCredentials && props.entry.type === "http"}>
        <span data-slot="server-row-credentials" class="text-(--text-weak)">
          {props.entry.http.username || props.noUsername}
          <Show when={props.entry.http.password}> ••••••••</Show>
        </span>
      </Show>
    </div>
  );
}
