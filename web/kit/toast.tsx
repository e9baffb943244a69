// Toasts over Kobalte's toaster. Its queue is global, so a toast shown
// before the region mounts appears as soon as the region does.
import { Toast, toaster as queue, useToastContext } from "@kobalte/core/toast";
import { createSignal, For, onCleanup, Show, splitProps, type ComponentProps, type JSX } from "solid-js";
import { Portal } from "solid-js/web";
import { IconButton } from "./button";
import { useI18n } from "./i18n";
import { Icon, type IconName } from "./icon";

export type ToastVariant = "default" | "error" | "success" | "warning" | "loading" | (string & {});

export interface ToastAction {
  label: string;
  onClick: () => void;
}

export interface ToastOptions {
  variant?: ToastVariant;
  title?: string;
  description?: string;
  icon?: IconName;
  duration?: number;
  persistent?: boolean;
  actions?: ToastAction[];
}

export type ToastInput = ToastOptions | string;

function normalise(input: ToastInput): ToastOptions {
  return typeof input === "string" ? { description: input } : input;
}

function render(input: ToastInput) {
  const options = normalise(input);
  return (props: { toastId: number }) => <ToastView toastId={props.toastId} options={options} />;
}

function ToastView(props: { toastId: number; options: ToastOptions }): JSX.Element {
  const o = () => props.options;
  return (
    <ToastRoot toastId={props.toastId} variant={o().variant} duration={o().duration} persistent={o().persistent}>
      <Show when={o().icon}>{(name) => <ToastIcon name={name()} />}</Show>
      <ToastContent>
        <Show when={o().title}>
          <ToastTitle>{o().title}</ToastTitle>
        </Show>
        <Show when={o().description}>
          {(description) => <ToastDescription>{withInlineCode(description())}</ToastDescription>}
        </Show>
        <Show when={o().actions?.length ? o().actions : undefined}>
          {(actions) => <ToastActions actions={actions()} />}
        </Show>
      </ToastContent>
      <ToastCloseButton />
    </ToastRoot>
  );
}

/**
 * A text whose `backticked` parts are shown as code, each part as text (never
 * as markup); an unpaired backtick stays as it is.
 */
export function withInlineCode(text: string): JSX.Element {
  const parts = text.split("`");
  if (parts.length < 3) return text;
  // An odd count of backticks leaves the last one unpaired: it joins the text after it.
  const paired = parts.length % 2 === 1 ? parts : [...parts.slice(0, -2), parts.slice(-2).join("`")];
  return paired.map((part, i) => (i % 2 === 1 ? <code dir="ltr">{part}</code> : part));
}

/** Shows a toast; a plain text becomes its description. Answers the toast's id. */
export function showToast(input: ToastInput): number {
  return queue.show(render(input));
}

export interface ToastPromiseOptions<T> {
  pending: ToastInput;
  fulfilled: ToastInput | ((data: T) => ToastInput);
  rejected: ToastInput | ((error: unknown) => ToastInput);
}

export const toaster = {
  show: showToast,
  update(id: number, input: ToastInput): void {
    queue.update(id, render(input));
  },
  dismiss(id: number): number {
    return queue.dismiss(id);
  },
  clear(): void {
    queue.clear();
  },
  /** A pending toast replaced by the fulfilled or rejected one when `promise` settles. */
  promise<T>(promise: Promise<T> | (() => Promise<T>), options: ToastPromiseOptions<T>): number {
    const pick = <A,>(value: ToastInput | ((arg: A) => ToastInput), arg: A) =>
      normalise(typeof value === "function" ? value(arg) : value);
    return queue.promise<T, unknown>(promise, (props) => {
      const options_ = () => {
        if (props.state === "fulfilled") return pick(options.fulfilled, props.data as T);
        if (props.state === "rejected") return pick(options.rejected, props.error);
        return { persistent: true, variant: "loading", ...normalise(options.pending) };
      };
      return <ToastView toastId={props.toastId} options={options_()} />;
    });
  },
};

export interface ToastRegionProps extends ComponentProps<"div"> {}

/** Mounted once; Kobalte's defaults decide limit, duration, swipe and hotkey. */
export function ToastRegion(props: ToastRegionProps): JSX.Element {
  const [local, rest] = splitProps(props, ["class", "classList"]);
  // The label tells how many toasts are shown; the list is what shows them.
  const [shown, setShown] = createSignal(0);
  const watch = (list: HTMLElement) => {
    const count = () => setShown(list.querySelectorAll(':scope > [data-component="toast"]').length);
    const observer = new MutationObserver(count);
    observer.observe(list, { childList: true });
    count();
    onCleanup(() => observer.disconnect());
  };
  return (
    <Portal>
      <Toast.Region
        data-component="toast-region"
        class={local.class}
        classList={local.classList}
        aria-label={`Notifications (${shown()})`}
        {...rest}
      >
        <Toast.List data-slot="toast-list" ref={watch} />
      </Toast.Region>
    </Portal>
  );
}

export interface ToastRootProps extends Omit<ComponentProps<"li">, "onPause" | "onResume"> {
  toastId: number;
  variant?: ToastVariant;
  duration?: number;
  persistent?: boolean;
}

export function ToastRoot(props: ToastRootProps): JSX.Element {
  const [local, rest] = splitProps(props, ["variant", "class", "classList"]);
  return (
    <Toast
      data-component="toast"
      data-variant={local.variant ?? "default"}
      class={local.class}
      classList={local.classList}
      {...rest}
    />
  );
}

export function ToastIcon(props: { name: IconName; class?: string; classList?: Record<string, boolean | undefined> }) {
  return (
    <div data-slot="toast-icon" class={props.class} classList={props.classList}>
      <Icon name={props.name} />
    </div>
  );
}

export function ToastContent(props: ComponentProps<"div">): JSX.Element {
  return <div data-slot="toast-content" {...props} />;
}

export function ToastTitle(props: ComponentProps<"div">): JSX.Element {
  return <Toast.Title data-slot="toast-title" {...props} />;
}

export function ToastDescription(props: ComponentProps<"div">): JSX.Element {
  return <Toast.Description data-slot="toast-description" {...props} />;
}

export function ToastActions(props: {
  actions: ToastAction[];
  class?: string;
  classList?: Record<string, boolean | undefined>;
}) {
  const toast = useToastContext();
  return (
    <div data-slot="toast-actions" class={props.class} classList={props.classList}>
      <For each={props.actions}>
        {(action) => (
          <button
            type="button"
            data-slot="toast-action"
            onClick={() => {
              action.onClick();
              toast.close();
            }}
          >
            {action.label}
          </button>
        )}
      </For>
    </div>
  );
}

export function ToastCloseButton(props: { class?: string; classList?: Record<string, boolean | undefined> }) {
  const i18n = useI18n();
  return (
    <Toast.CloseButton
      as={IconButton}
      data-slot="toast-close-button"
      icon="close"
      variant="ghost"
      aria-label={i18n.t("ui.common.dismiss")}
      class={props.class}
      classList={props.classList}
    />
  );
}

export function ToastProgressTrack(props: ComponentProps<"div">): JSX.Element {
  return <Toast.ProgressTrack data-slot="toast-progress-track" {...props} />;
}

export function ToastProgressFill(props: ComponentProps<"div">): JSX.Element {
  return <Toast.ProgressFill data-slot="toast-progress-fill" {...props} />;
}
