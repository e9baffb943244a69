import { vi } from "vitest";

// happy-dom reports an empty animation name where a browser says "none", so
// closed popups and toasts would wait for an animation that never runs.
export function stubAnimations(): void {
  const computed = window.getComputedStyle.bind(window);
  vi.spyOn(window, "getComputedStyle").mockImplementation((element, pseudo) => {
    const style = computed(element, pseudo);
    return new Proxy(style, {
      get: (target, key) => (key === "animationName" ? target.animationName || "none" : Reflect.get(target, key)),
    });
  });
}
