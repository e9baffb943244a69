// Page side of the opener plugin (scope: http, https, mailto, tel).
import { pluginCommands } from "../bindings";

export async function openUrl(url: string): Promise<void> {
  await pluginCommands.opener.openUrl(url);
}
