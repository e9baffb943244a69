// A thin progress bar with an optional label and value text.
import { Show, splitProps, type ComponentProps, type JSX } from "solid-js";

export interface ProgressProps extends ComponentProps<"div"> {
  /** 0..100 */
  value: number;
  label?: JSX.Element;
  valueLabel?: string;
}

export function Progress(props: ProgressProps): JSX.Element {
  const [local, rest] = splitProps(props, ["value", "label", "valueLabel", "children"]);
  const value = () => Math.max(0, Math.min(100, local.value));
  return (
    <div
      {...rest}
      data-component="progress"
      data-progress={value() >= 100 ? "complete" : "loading"}
      role="progressbar"
      aria-valuemin={0}
      aria-valuemax={100}
      aria-valuenow={value()}
      aria-valuetext={local.valueLabel}
    >
      <Show when={local.label !== undefined || local.valueLabel !== undefined}>
        <div data-slot="progress-header" class="flex justify-between gap-2">
          <Show when={local.label !== undefined}>
            <span data-slot="progress-label">{local.label}</span>
          </Show>
          <Show when={local.valueLabel !== undefined}>
            <span data-slot="progress-value-label">{local.valueLabel}</span>
          </Show>
        </div>
      </Show>
      <div data-slot="progress-track" class="h-1 w-full overflow-hidden rounded-full bg-[var(--background-strong)]">
        <div
          data-slot="progress-fill"
          class="h-full bg-[var(--text-base)] transition-[width]"
          style={{ width: `${value()}%` }}
        />
      </div>
    </div>
  );
}
