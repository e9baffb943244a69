// The connection gate and the server key below the server list.
import { Show, type JSX } from "solid-js";
import { useServer } from "../server/server";

/** The desktop never gates on a health check, so the children render at once. */
export function ConnectionGate(props: { disableHealthCheck?: boolean; children?: JSX.Element }): JSX.Element {
  return <>{props.children}</>;
}

/** Rebuilds everything below it when the active server changes. */
export function ServerKey(props: { children?: JSX.Element }): JSX.Element {
  const server = useServer();
  return (
    <Show when={server.key()} keyed>
      {(_key) => props.children}
    </Show>
  );
}
