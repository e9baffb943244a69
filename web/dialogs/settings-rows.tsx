// The rows the settings dialog is built of: a section, a row with its title
// and description, a toggle, a pick among a few values (alone or as a row),
// and a section of one toggle per kind of alert.
import { For, Show, type JSX } from "solid-js";
import { Select } from "../kit/select";

interface Option<T> {
  value: T;
  label: string;
}

/** A pick among a few values: the kit's select, opening their list below it. */
export function Choice<T extends string | number>(props: {
  slot: string;
  value: T;
  label?: string;
  options: readonly Option<T>[];
  onChange: (value: T) => void;
}): JSX.Element {
  return (
    <Select
      data-slot={props.slot}
      value={props.value}
      label={props.label}
      options={props.options}
      onChange={(value) => props.onChange(value)}
    />
  );
}

export function Toggle(props: { slot: string; checked: boolean; label: string; onChange: (value: boolean) => void }) {
  return (
    <button
      type="button"
      role="switch"
      data-slot={props.slot}
      aria-checked={props.checked}
      aria-label={props.label}
      class="relative h-5 w-9 shrink-0 rounded-full transition-colors"
      style={{ background: props.checked ? "var(--accent-base)" : "var(--border-strong, var(--border-base))" }}
      onClick={() => props.onChange(!props.checked)}
    >
      <span
        class="absolute top-0.5 size-4 rounded-full bg-white shadow-sm transition-[inset-inline-start]"
        style={{ "inset-inline-start": props.checked ? "18px" : "2px" }}
      />
    </button>
  );
}

/** A row whose control is a pick among a few values, named by the row's title. */
export function ChoiceRow<T extends string | number>(props: {
  slot: string;
  title: string;
  description: string;
  value: T;
  options: readonly Option<T>[];
  onChange: (value: T) => void;
}): JSX.Element {
  return (
    <Row slot={props.slot} title={props.title} description={props.description}>
      <Choice
        label={props.title}
        slot={`${props.slot}-choice`}
        value={props.value}
        options={props.options}
        onChange={(value) => props.onChange(value)}
      />
    </Row>
  );
}

export function Row(props: {
  slot: string;
  title: string;
  description?: string;
  extra?: JSX.Element;
  children: JSX.Element;
}) {
  return (
    <div data-slot={props.slot} class="flex items-center justify-between gap-4 py-2">
      <div class="min-w-0">
        <div class="flex items-center gap-1 text-sm font-medium">
          {props.title}
          {props.extra}
        </div>
        <Show when={props.description}>
          <div class="text-xs text-(--text-weak)">{props.description}</div>
        </Show>
      </div>
      {props.children}
    </div>
  );
}

export function Section(props: { title: string; children: JSX.Element }) {
  return (
    <section class="flex flex-col">
      <h3 class="pt-3 pb-1 text-xs font-semibold uppercase text-(--text-weak)">{props.title}</h3>
      <div class="flex flex-col divide-y divide-[var(--border-base)]">{props.children}</div>
    </section>
  );
}

export const ALERT_KINDS = ["agent", "permissions", "errors"] as const;
export type AlertKind = (typeof ALERT_KINDS)[number];

/** One toggle per kind of alert; notifications and sounds differ only in their texts and settings. */
export function AlertSection(props: {
  slot: "notifications" | "sounds";
  title: string;
  rowTitle: (kind: AlertKind) => string;
  rowDescription: (kind: AlertKind) => string;
  checked: (kind: AlertKind) => boolean;
  onChange: (kind: AlertKind, on: boolean) => void;
}) {
  return (
    <Section title={props.title}>
      <For each={ALERT_KINDS}>
        {(kind) => (
          <Row
            slot={`settings-${props.slot}-${kind}`}
            title={props.rowTitle(kind)}
            description={props.rowDescription(kind)}
          >
            <Toggle
              slot={`settings-${props.slot}-${kind}-toggle`}
              checked={props.checked(kind)}
              label={props.rowTitle(kind)}
              onChange={(v) => props.onChange(kind, v)}
            />
          </Row>
        )}
      </For>
    </Section>
  );
}
