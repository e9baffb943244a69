// A typed view of the generated command bindings: exactly the methods the
// platform object and the persistence layer call, so that both typecheck
// while the generated file is regenerated as host modules land.
import { desktopCommands, desktopEvents } from "./bindings";
import type { TypedEvent } from "./ipc";

export type ComputerUsePermission = "screen" | "accessibility";

export interface ComputerUsePermissions {
  supported: boolean;
  screen: boolean;
  accessibility: boolean;
  screenPrompted: boolean;
  accessibilityPrompted: boolean;
  restartRequired: boolean;
}

export interface WslConfig {
  enabled: boolean;
}

export type LinuxDisplayBackend = "wayland" | "auto";

export interface SnapshotResult {
  commit: string | null;
  branch: string | null;
  changedFiles: number;
  hadChanges: boolean;
  artifactPath: string | null;
}

export type ProjectRuntimePhase = "idle" | "starting" | "running" | "failed" | "unavailable";
export type ProjectRuntimeLogLevel = "info" | "command" | "success" | "warning" | "error" | "repair";

export interface ProjectRuntimeStatus {
  phase: ProjectRuntimePhase;
  directory: string;
  command: string | null;
  previewUrl: string | null;
  strategy: string | null;
  message: string | null;
  logs: { level: ProjectRuntimeLogLevel; message: string }[];
}

export interface ProjectHandoffResult {
  directory: string;
  handoffFolder: string;
  summaryPath: string;
  createdFiles: string[];
  missingItems: string[];
  message: string;
  state: "ready" | "needs_attention" | "blocked";
}

export interface DesktopCommandView {
  killSidecar(): Promise<null>;
  getPermissions(): Promise<ComputerUsePermissions>;
  requestPermissions(): Promise<ComputerUsePermissions>;
  openSettings(permission: ComputerUsePermission): Promise<null>;
  getDefaultServerUrl(): Promise<string | null>;
  setDefaultServerUrl(url: string | null): Promise<null>;
  getWslConfig(): Promise<WslConfig>;
  setWslConfig(config: WslConfig): Promise<null>;
  getDisplayBackend(): Promise<LinuxDisplayBackend | null>;
  setDisplayBackend(backend: LinuxDisplayBackend): Promise<null>;
  parseMarkdownCommand(markdown: string): Promise<string>;
  checkAppExists(appName: string): Promise<boolean>;
  openPath(path: string, appName: string | null): Promise<null>;
  ensureDirectory(path: string): Promise<null>;
  storeAsset(mime: string, data: string): Promise<string>;
  loadAsset(url: string, mime: string): Promise<string>;
  backupStore(name: string): Promise<null>;
  recoverStore(name: string): Promise<null>;
  stageStore(name: string): Promise<null>;
  commitStore(name: string): Promise<null>;
  migrateStore(name: string): Promise<boolean>;
  gcAssets(): Promise<boolean>;
  rendererCloseReady(): Promise<null>;
  rendererCloseCancel(): Promise<null>;
  openOpenSourceLicenses(): Promise<null>;
  snapshotProject(directory: string, projectName: string | null): Promise<SnapshotResult>;
  generateProjectHandoff(directory: string, configuredCommand: string | null): Promise<ProjectHandoffResult>;
  getProjectRuntimeStatus(directory: string, configuredCommand: string | null): Promise<ProjectRuntimeStatus>;
  startProjectRuntime(directory: string, configuredCommand: string | null): Promise<ProjectRuntimeStatus>;
  stopProjectRuntime(directory: string): Promise<ProjectRuntimeStatus>;
  getSecret(key: string): Promise<string | null>;
  setSecret(key: string, value: string): Promise<SecretStorage>;
  deleteSecret(key: string): Promise<null>;
}

/** Where a secret went: the desktop's secret service, or this session's memory only. */
export type SecretStorage = "keyring" | "session";

export type SqliteMigrationProgress = { type: "InProgress"; value: number } | { type: "Done" };

export interface DesktopEventView {
  loadingWindowComplete: TypedEvent<null>;
  sqliteMigrationProgress: TypedEvent<SqliteMigrationProgress>;
}

export const commands = desktopCommands as unknown as DesktopCommandView;
export const events = desktopEvents as unknown as DesktopEventView;
export { desktopCommands, desktopEvents };
