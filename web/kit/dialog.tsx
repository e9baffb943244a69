// The dialog stack: one modal dialog at a time, rendered under the owner that
// opened it so that the caller's contexts reach it.
import { Dialog as Kobalte } from "@kobalte/core/dialog";
import {
  createContext,
  createRoot,
  createSignal,
  getOwner,
  onCleanup,
  runWithOwner,
  Show,
  useContext,
  type Accessor,
  type JSX,
  type Owner,
} from "solid-js";
import { IconButton } from "./button";
import { useI18n } from "./i18n";
import { installLayers, pushLayer } from "./layers";
import { uuid } from "./uuid";
import "./dialog.css";

export const CLOSE_DELAY_MS = 100;

export interface DialogOptions {
  onClose?: () => void;
  /** Whether a click outside the dialog closes it; default true. */
  dismissOnOutside?: boolean;
}

interface Entry {
  id: string;
  owner: Owner | null;
  options: DialogOptions;
  closing: Accessor<boolean>;
  close(): void;
  dispose(): void;
  node: JSX.Element;
}

interface Stack {
  active: Accessor<Entry | undefined>;
  show(render: () => JSX.Element, owner: Owner | null, options?: DialogOptions): void;
  close(): void;
}

const StackContext = createContext<Stack>();
const EntryContext = createContext<Entry>();

export function DialogProvider(props: { children?: JSX.Element }): JSX.Element {
  const [active, setActive] = createSignal<Entry>();
  // Every entry not yet disposed, the active one and one whose content threw
  // while it was being made (its root then returns nothing, its portal stays).
  const live = new Set<Entry>();

  const show: Stack["show"] = (render, owner, options = {}) => {
    // The open dialog goes at once, without its closing animation.
    const previous = active();
    if (previous) {
      setActive(undefined);
      previous.dispose();
    }
    // Focus goes back to what opened the dialog once it is gone (Kobalte's
    // dialog has no trigger here to return it to, and it fell to the body).
    const opener = document.activeElement instanceof HTMLElement ? document.activeElement : undefined;
    const refocus = () => {
      const at = document.activeElement;
      if (opener?.isConnected && (!at || at === document.body || !at.isConnected)) opener.focus();
    };
    const entry = runWithOwner(owner, () =>
      createRoot((dispose) => {
        const [closing, setClosing] = createSignal(false);
        let closed = false;
        let timer: ReturnType<typeof setTimeout> | undefined;
        let dropLayer = () => {};
        const self: Entry = {
          id: uuid(),
          owner,
          options,
          closing,
          close() {
            if (closed) return;
            closed = true;
            dropLayer();
            options.onClose?.();
            setClosing(true);
            timer = setTimeout(() => {
              live.delete(self);
              dispose();
              if (active() === self) {
                setActive(undefined);
                refocus();
              }
            }, CLOSE_DELAY_MS);
          },
          dispose() {
            live.delete(self);
            dropLayer();
            clearTimeout(timer);
            dispose();
          },
          node: undefined,
        };
        live.add(self);
        self.node = (
          <EntryContext.Provider value={self}>
            <Kobalte id={self.id} open modal onOpenChange={(open) => !open && self.close()}>
              <Kobalte.Portal>
                <Kobalte.Overlay data-component="dialog-overlay" data-closing={closing() ? "" : undefined} />
                <div data-slot="dialog-positioner">{render()}</div>
              </Kobalte.Portal>
            </Kobalte>
          </EntryContext.Provider>
        );
        dropLayer = pushLayer({ onEscape: () => self.close() });
        return self;
      }),
    );
    if (entry) setActive(entry);
  };

  const close = () => active()?.close();

  // Escape closes the dialog when no layer opened inside it takes it first.
  installLayers();
  // When an error boundary above takes the window, no overlay may outlive it.
  onCleanup(() => {
    for (const entry of [...live]) entry.dispose();
  });

  return (
    <StackContext.Provider value={{ active, show, close }}>
      {props.children}
      <div data-component="dialog-stack">{active()?.node}</div>
    </StackContext.Provider>
  );
}

export interface DialogApi {
  active: Accessor<{ id: string } | undefined>;
  /** Opens `render` as the one dialog; a function as second argument is its `onClose`. */
  show(render: () => JSX.Element, onClose?: (() => void) | DialogOptions): void;
  close(): void;
}

/**
 * Opens a dialog whose component is a chunk of its own (Solid's `lazy`) once
 * that chunk is in, so that its content mounts within show as any other
 * dialog's does: mounted later, its own Escape handlers came after the
 * stack's, and Escape in a list open inside it closed the whole dialog.
 */
export function showChunk(
  dialog: DialogApi,
  chunk: { preload: () => Promise<unknown> },
  render: () => JSX.Element,
): void {
  // A chunk that fails to load fails inside the dialog, as it would shown at once.
  void chunk
    .preload()
    .catch(() => {})
    .then(() => dialog.show(render));
}

export function useDialog(): DialogApi {
  const stack = useContext(StackContext);
  if (!stack) throw new Error("useDialog must be used within a DialogProvider");
  const owner = getOwner();
  return {
    active: stack.active,
    show: (render, onClose) =>
      stack.show(render, stack.active()?.owner ?? owner, typeof onClose === "function" ? { onClose } : onClose),
    close: stack.close,
  };
}

export interface DialogProps {
  children?: JSX.Element;
  class?: string;
  classList?: Record<string, boolean | undefined>;
  title?: JSX.Element;
  description?: JSX.Element;
  action?: JSX.Element;
  size?: "normal" | "large" | "x-large";
  fit?: boolean;
  transition?: boolean;
}

/** The shared dialog frame. */
export function Dialog(props: DialogProps): JSX.Element {
  const local = props;
  const entry = useContext(EntryContext);
  const i18n = useI18n();
  let content: HTMLElement | undefined;
  return (
    <Kobalte.Content<"div">
      ref={(el: HTMLElement) => (content = el)}
      data-component="dialog"
      data-size={local.size ?? "normal"}
      data-fit={local.fit ? "" : undefined}
      data-transition={local.transition ? "" : undefined}
      data-closing={entry?.closing() ? "" : undefined}
      class={local.class}
      classList={local.classList}
      onOpenAutoFocus={(event: Event) => {
        const first = content?.querySelector<HTMLElement>("[autofocus]");
        if (!first) return;
        event.preventDefault();
        first.focus();
      }}
      onInteractOutside={(event: Event) => {
        if (entry?.options.dismissOnOutside === false) event.preventDefault();
      }}
    >
      <Show when={local.title || local.action}>
        <div data-slot="dialog-header">
          <Show when={local.title}>
            <Kobalte.Title data-slot="dialog-title">{local.title}</Kobalte.Title>
          </Show>
          <div data-slot="dialog-action">{local.action}</div>
          <Kobalte.CloseButton
            as={IconButton}
            data-slot="dialog-close-button"
            icon="close"
            variant="ghost"
            aria-label={i18n.t("ui.common.close")}
          />
        </div>
      </Show>
      <Show when={local.description}>
        <Kobalte.Description data-slot="dialog-description">{local.description}</Kobalte.Description>
      </Show>
      <div data-slot="dialog-body">{local.children}</div>
    </Kobalte.Content>
  );
}
