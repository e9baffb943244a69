// Page side of the webview plugin: the zoom factor of the calling webview.
import { pluginCommands } from "../bindings";

export async function setWebviewZoom(value: number): Promise<void> {
  await pluginCommands.webview.setWebviewZoom(value);
}
