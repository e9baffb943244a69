// Links marked "external-link" open in the desktop's handler, never in the
// webview.
export function captureExternalLinks(openLink: (url: string) => Promise<void>): () => void {
  const onClick = (event: MouseEvent) => {
    const target = event.target;
    if (!(target instanceof Element)) return;
    const anchor = target.closest<HTMLAnchorElement>("a.external-link[href]");
    if (!anchor) return;
    event.preventDefault();
    void openLink(anchor.href).catch(() => {});
  };
  document.addEventListener("click", onClick);
  return () => document.removeEventListener("click", onClick);
}
