// Page side of the webview plugin: the zoom factor of the calling webview.
import { invoke } from "../ipc";

export async function setWebviewZoom(value: number): Promise<void> {
  await invoke("plugin:webview|set_webview_zoom", { value });
}
