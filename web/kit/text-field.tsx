import { TextField as Kobalte } from "@kobalte/core/text-field";
import { createSignal, onCleanup, Show, splitProps, type ComponentProps, type JSX } from "solid-js";
import { IconButton } from "./button";
import { useI18n } from "./i18n";
import { Tooltip } from "./tooltip";

const COPIED_MS = 2000;

export interface TextFieldProps extends Omit<
  ComponentProps<"input">,
  "value" | "defaultValue" | "onChange" | "onInput" | "onKeyDown" | "required" | "disabled" | "readOnly" | "name"
> {
  name?: string;
  defaultValue?: string;
  value?: string;
  onChange?: (value: string) => void;
  onKeyDown?: (event: KeyboardEvent) => void;
  validationState?: "valid" | "invalid";
  required?: boolean;
  disabled?: boolean;
  readOnly?: boolean;
  label?: string;
  /** Keeps the label for screen readers only. */
  hideLabel?: boolean;
  description?: string;
  error?: string;
  variant?: "normal" | "ghost" | (string & {});
  copyable?: boolean;
  copyKind?: "link" | "plain";
  /** An auto-growing text area instead of a one-line input. */
  multiline?: boolean;
}

export function TextField(props: TextFieldProps): JSX.Element {
  const [root, own, input] = splitProps(
    props,
    ["name", "defaultValue", "value", "required", "disabled", "readOnly"],
    [
      "onChange",
      "onKeyDown",
      "validationState",
      "label",
      "hideLabel",
      "description",
      "error",
      "variant",
      "copyable",
      "copyKind",
      "multiline",
      "class",
      "classList",
    ],
  );
  const i18n = useI18n();
  const [typed, setTyped] = createSignal<string>();
  const [copied, setCopied] = createSignal(false);
  let timer: ReturnType<typeof setTimeout> | undefined;
  onCleanup(() => clearTimeout(timer));

  const copyLabel = () =>
    copied()
      ? i18n.t("ui.textField.copied")
      : own.copyKind === "link"
        ? i18n.t("ui.textField.copyLink")
        : i18n.t("ui.textField.copyToClipboard");
  const copyIcon = () => (copied() ? "check" : own.copyKind === "link" ? "link" : "copy");

  const copy = async () => {
    const text = root.value ?? typed() ?? root.defaultValue ?? "";
    try {
      await navigator.clipboard.writeText(text);
    } catch {
      return;
    }
    clearTimeout(timer);
    setCopied(true);
    timer = setTimeout(() => setCopied(false), COPIED_MS);
  };

  const change = (value: string) => {
    setTyped(value);
    own.onChange?.(value);
  };

  const field = {
    "data-slot": "input-input",
    // Addresses and paths read left to right inside right-to-left text.
    dir: "auto",
    onKeyDown: (e: KeyboardEvent) => own.onKeyDown?.(e),
  } as const;

  return (
    <Kobalte
      {...root}
      data-component="input"
      data-variant={own.variant ?? "normal"}
      class={own.class}
      classList={own.classList}
      onChange={change}
      validationState={own.validationState ?? (own.error ? "invalid" : undefined)}
    >
      <Show when={own.label}>
        <Kobalte.Label data-slot="input-label" classList={{ "sr-only": !!own.hideLabel }}>
          {own.label}
        </Kobalte.Label>
      </Show>
      <div data-slot="input-wrapper" onClick={own.copyable ? () => void copy() : undefined}>
        <Show when={own.multiline} fallback={<Kobalte.Input {...(input as Record<string, unknown>)} {...field} />}>
          <Kobalte.TextArea {...(input as Record<string, unknown>)} {...field} autoResize />
        </Show>
        <Show when={own.copyable}>
          <Tooltip value={copyLabel()} forceOpen={copied()} placement="top">
            <IconButton
              data-slot="input-copy-button"
              icon={copyIcon()}
              variant="ghost"
              aria-label={copyLabel()}
              onClick={(e) => {
                e.stopPropagation();
                void copy();
              }}
            />
          </Tooltip>
        </Show>
      </div>
      <Show when={own.description}>
        <Kobalte.Description data-slot="input-description">{own.description}</Kobalte.Description>
      </Show>
      <Show when={own.error}>
        <Kobalte.ErrorMessage data-slot="input-error">{own.error}</Kobalte.ErrorMessage>
      </Show>
    </Kobalte>
  );
}
