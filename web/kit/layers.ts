// Escape takes one layer at a time: the layer opened last (a key capture, an
// open list or menu, a form inside a dialog, then the dialog) gets it, however
// the listeners of their components happen to be ordered. One listener, on the
// window's capture phase, decides; each open layer registers here.

export interface Layer {
  /**
   * Called with an Escape meant for this layer. Without it the layer handles
   * Escape itself (a Kobalte list or menu, then the topmost of Kobalte's own
   * layers), and the key passes on untouched.
   */
  onEscape?: () => void;
}

const open: Layer[] = [];
let installed = false;

function onKeyDown(event: KeyboardEvent): void {
  if (event.key !== "Escape" || event.defaultPrevented) return;
  // An input method's composition ends with its own Escape.
  if (event.isComposing) return;
  const top = open.at(-1);
  if (!top?.onEscape) return;
  event.preventDefault();
  event.stopImmediatePropagation();
  top.onEscape();
}

/** Starts listening; the dialog stack calls it as it mounts, before any layer's own listeners. */
export function installLayers(): void {
  if (installed || typeof window === "undefined") return;
  installed = true;
  window.addEventListener("keydown", onKeyDown, true);
}

/** Opens a layer above every open one; the answer closes it (again is harmless). */
export function pushLayer(layer: Layer): () => void {
  installLayers();
  open.push(layer);
  return () => {
    const at = open.lastIndexOf(layer);
    if (at !== -1) open.splice(at, 1);
  };
}
