// Ctrl (Cmd on macOS) with "-", "=" / "+" and "0" zooms the webview. The
// factor starts at 1 on every start and is never stored.
import { createRoot, createSignal, type Accessor } from "solid-js";
import { currentOsType, loadOsType } from "./plugins/os";
import { setWebviewZoom } from "./plugins/webview";

export const ZOOM_STEP = 0.2;
export const ZOOM_MIN = 0.2;
export const ZOOM_MAX = 10;

const [zoom, setZoom] = createRoot(() => createSignal(1));

export const webviewZoom: Accessor<number> = zoom;

function next(current: number, key: string): number | undefined {
  if (key === "-") return current - ZOOM_STEP;
  if (key === "=" || key === "+") return current + ZOOM_STEP;
  if (key === "0") return 1;
  return undefined;
}

export function handleZoomKey(event: KeyboardEvent): void {
  const os = currentOsType();
  if (!os) return;
  if (!(os === "macos" ? event.metaKey : event.ctrlKey)) return;
  const raw = next(zoom(), event.key);
  if (raw === undefined) return;
  // Rounded so that repeated steps do not drift (1 + 5 × 0.2 is exactly 2).
  const value = Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, Math.round(raw * 1000) / 1000));
  setZoom(value);
  setWebviewZoom(value).catch(() => {});
}

let installed = false;

/** Installs the document-wide key listener once. */
export function installZoomKeys(): void {
  void loadOsType();
  if (installed) return;
  installed = true;
  document.addEventListener("keydown", handleZoomKey);
}

/** Back to the start state; for tests. */
export function resetZoom(): void {
  setZoom(1);
}
