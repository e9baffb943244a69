// The generated command bindings under the names the platform object and
// the persistence layer use. Every type here is the generated one, so a
// changed host command fails the typecheck where it is called.
import { desktopCommands, desktopEvents, type Permission, type Permissions } from "./bindings";

export type {
  LinuxDisplayBackend,
  ProjectHandoffResult,
  ProjectRuntimeStatus,
  SecretStorage,
  SnapshotResult,
} from "./bindings";

export type ComputerUsePermission = Permission;
export type ComputerUsePermissions = Permissions;

export const commands = desktopCommands;
export const events = desktopEvents;
export { desktopCommands, desktopEvents };
