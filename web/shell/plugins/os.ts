// Page side of the operating-system plugin. The type is asked once and kept;
// until it answers (or when it fails) the system counts as unknown.
import { pluginCommands } from "../bindings";

export type OsType = "linux" | "macos" | "windows" | (string & {});

let known: OsType | undefined;
let asked: Promise<OsType | undefined> | undefined;

export function loadOsType(): Promise<OsType | undefined> {
  asked ??= pluginCommands.os.osType().then(
    (type) => (known = typeof type === "string" && type ? type : undefined),
    () => undefined,
  );
  return asked;
}

export function currentOsType(): OsType | undefined {
  return known;
}

/** Forgets the answer; for tests that install a new host. */
export function resetOsType(): void {
  known = undefined;
  asked = undefined;
}
