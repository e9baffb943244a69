// A server's health as a dot: on its own, outside the server dialog's chunk,
// for the rail and home, which show it from the first paint.
import type { JSX } from "solid-js";
import type { HealthRecord } from "./health";

export function ServerHealthIndicator(props: { health?: HealthRecord }): JSX.Element {
  const state = () =>
    props.health === undefined || props.health.unauthorized
      ? "unknown"
      : props.health.healthy
        ? "healthy"
        : "unhealthy";
  return (
    <span
      data-component="server-health-indicator"
      data-health={state()}
      class="inline-block size-1.5 shrink-0 rounded-full"
      classList={{
        "bg-(--icon-success-base)": state() === "healthy",
        "bg-(--icon-critical-base)": state() === "unhealthy",
        "bg-(--border-weak-base)": state() === "unknown",
      }}
    />
  );
}
