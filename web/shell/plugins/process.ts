// Page side of the process plugin.
import { pluginCommands } from "../bindings";

export async function restartProcess(): Promise<void> {
  await pluginCommands.process.restart();
}
