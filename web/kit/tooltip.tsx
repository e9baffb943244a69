// Tooltips that keep out of the way of what their trigger opens: closed while
// anything inside the trigger is expanded, and blocked after a press until the
// pointer and focus have left.
import { Tooltip as Kobalte, type TooltipRootOptions } from "@kobalte/core/tooltip";
import { createSignal, onCleanup, onMount, Show, splitProps, type JSX } from "solid-js";

type Placement = NonNullable<TooltipRootOptions["placement"]>;

export interface TooltipProps extends Omit<
  TooltipRootOptions,
  "open" | "defaultOpen" | "onOpenChange" | "placement" | "ignoreSafeArea"
> {
  value: JSX.Element;
  inactive?: boolean;
  forceOpen?: boolean;
  placement?: Placement;
  ignoreSafeArea?: boolean;
  contentClass?: string;
  contentStyle?: JSX.CSSProperties | string;
  class?: string;
  classList?: Record<string, boolean | undefined>;
  children?: JSX.Element;
}

const EXPANDED = '[aria-expanded="true"], [data-expanded]';

export function Tooltip(props: TooltipProps): JSX.Element {
  const [local, rest] = splitProps(props, [
    "value",
    "inactive",
    "forceOpen",
    "placement",
    "ignoreSafeArea",
    "contentClass",
    "contentStyle",
    "class",
    "classList",
    "children",
  ]);
  return (
    <Show when={!local.inactive} fallback={local.children}>
      <ActiveTooltip {...rest} local={local} />
    </Show>
  );
}

function ActiveTooltip(props: Omit<TooltipProps, "value" | "children"> & { local: TooltipProps }): JSX.Element {
  const [, options] = splitProps(props, ["local"]);
  const local = props.local;
  const [wanted, setWanted] = createSignal(false);
  const [expanded, setExpanded] = createSignal(false);
  const [blocked, setBlocked] = createSignal(false);
  const [placement, setPlacement] = createSignal<Placement>(local.placement ?? "top");
  let trigger: HTMLDivElement | undefined;
  let hovered = false;
  let frame: number | undefined;

  // Only what lies inside the trigger counts; the trigger carries its own
  // data-expanded while the tooltip shows.
  const hasExpanded = () => !!trigger?.querySelector(EXPANDED);
  const release = () => {
    if (!hasExpanded() && !hovered && !trigger?.contains(document.activeElement)) setBlocked(false);
  };
  const block = () => {
    setBlocked(true);
    setWanted(false);
  };

  onMount(() => {
    setExpanded(hasExpanded());
    const observer = new MutationObserver(() => setExpanded(hasExpanded()));
    // lint-ok: the trigger's ref is set before the component mounts
    observer.observe(trigger!, {
      subtree: true,
      attributes: true,
      attributeFilter: ["aria-expanded", "data-expanded"],
    });
    onCleanup(() => {
      observer.disconnect();
      if (frame !== undefined) cancelAnimationFrame(frame);
    });
  });

  const open = () => !!local.forceOpen || (wanted() && !expanded() && !blocked());

  return (
    <Kobalte
      {...options}
      open={open()}
      onOpenChange={setWanted}
      onCurrentPlacementChange={setPlacement}
      placement={local.placement ?? "top"}
      gutter={4}
      closeDelay={0}
      ignoreSafeArea={local.ignoreSafeArea ?? true}
    >
      <Kobalte.Trigger
        as="div"
        ref={trigger}
        data-component="tooltip-trigger"
        class={local.class}
        classList={local.classList}
        onPointerEnter={() => (hovered = true)}
        onPointerLeave={() => {
          hovered = false;
          setWanted(false);
          release();
        }}
        onPointerDown={block}
        onKeyDown={(e: KeyboardEvent) => {
          if (e.key === "Enter" || e.key === " ") block();
        }}
        onFocusOut={() => {
          if (frame !== undefined) cancelAnimationFrame(frame);
          frame = requestAnimationFrame(() => {
            frame = undefined;
            if (!trigger?.contains(document.activeElement)) setWanted(false);
            release();
          });
        }}
      >
        {local.children}
      </Kobalte.Trigger>
      <Kobalte.Portal>
        <Kobalte.Content
          data-component="tooltip"
          data-placement={placement()}
          data-force-open={local.forceOpen ? "" : undefined}
          class={local.contentClass}
          style={local.contentStyle}
        >
          {local.value}
        </Kobalte.Content>
      </Kobalte.Portal>
    </Kobalte>
  );
}

export interface TooltipKeybindProps extends Omit<TooltipProps, "value"> {
  title: JSX.Element;
  /** The formatted key binding, e.g. "Ctrl+K". */
  keybind: string;
}

export function TooltipKeybind(props: TooltipKeybindProps): JSX.Element {
  const [local, rest] = splitProps(props, ["title", "keybind"]);
  return (
    <Tooltip
      {...rest}
      value={
        <div data-slot="tooltip-keybind">
          <span>{local.title}</span>
          <span data-slot="tooltip-keybind-key">{local.keybind}</span>
        </div>
      }
    />
  );
}
