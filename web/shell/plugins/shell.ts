// Page side of the shell plugin; its `open` is scoped like the opener.
import { pluginCommands } from "../bindings";

export async function shellOpen(path: string): Promise<void> {
  await pluginCommands.shell.open(path);
}
