// Timing marks of the latest project switch, and the model that the
// structure page asks a directory to restore.
import type { ModelRef } from "../contexts/placeholders";

export type ProjectSwitchMark = "resolved-directory" | "workspace-ready";

export function markLatestProjectSwitch(directory: string, mark: ProjectSwitchMark): void {
  try {
    performance.mark(`project-switch:${mark}`, { detail: { directory } });
  } catch {
    // Timing marks are best effort.
  }
}

/** The model in the router state's `structureRestoreModel`, if it is one. */
export function restore(state: unknown): ModelRef | undefined {
  const model = (state as { structureRestoreModel?: unknown } | null | undefined)?.structureRestoreModel;
  if (typeof model !== "object" || model === null) return undefined;
  const { providerID, modelID } = model as Record<string, unknown>;
  return typeof providerID === "string" && typeof modelID === "string" ? { providerID, modelID } : undefined;
}
