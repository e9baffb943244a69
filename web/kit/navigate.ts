// The router's navigate function, stored by the sidebar layout, for the
// clicks on system notifications that arrive from outside the router.
export type NavigateFn = (href: string) => void;

let navigate: NavigateFn | undefined;

export function setNavigate(fn: NavigateFn | undefined): void {
  navigate = fn;
}

/** The in-app path of `href` (path, query and fragment), or nothing when it leaves the app. */
export function appPath(href: string): string | undefined {
  let url: URL;
  try {
    url = new URL(href, window.location.href);
  } catch {
    return undefined;
  }
  if (url.origin !== window.location.origin) return undefined;
  return url.pathname + url.search + url.hash;
}

// The platform object brings the window forward before it calls this.
export function handleNotificationClick(href: string | undefined, openLink: (url: string) => Promise<void>): void {
  if (!href) return;
  const path = appPath(href);
  // Another origin never replaces the main window's page.
  if (path === undefined) {
    void openLink(href).catch(() => {});
    return;
  }
  if (navigate) return navigate(path);
  console.warn("notification-click: navigate function not set, falling back to window.location.assign");
  // The host lets the page move its window only by reloading it: the page
  // goes to the path and loads again there.
  window.history.pushState(null, "", path);
  window.location.reload();
}
