// Tells the host the page is alive: at mount, every 5 s, and whenever the
// window gains focus or the document becomes visible.
import { onCleanup, onMount } from "solid-js";
import { usePlatform } from "../shell/platform-context";

export const HEARTBEAT_MS = 5000;

export function Heartbeat(): null {
  const platform = usePlatform();
  onMount(() => {
    const beat = () => void platform.heartbeat().catch(() => {});
    const onVisible = () => {
      if (document.visibilityState === "visible") beat();
    };
    beat();
    const timer = setInterval(beat, HEARTBEAT_MS);
    window.addEventListener("focus", beat);
    document.addEventListener("visibilitychange", onVisible);
    onCleanup(() => {
      clearInterval(timer);
      window.removeEventListener("focus", beat);
      document.removeEventListener("visibilitychange", onVisible);
    });
  });
  return null;
}
