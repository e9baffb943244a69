// Generated from the host's command registry at build time. Do not edit.
import { invoke, makeEvent, type Channel } from "./ipc";

export type SqliteMigrationProgress = { type: "InProgress"; value: number } | { type: "Done" };
export type InitStep = { phase: "server_waiting" | "sqlite_waiting" | "done" };
export type ServerReadyData = { url: string; username: string | null; password: string | null };
export type ProjectRuntimeLogLevel = "info" | "command" | "success" | "warning" | "error" | "repair";
export type ProjectRuntimeLogEntry = { level: ProjectRuntimeLogLevel; message: string };
export type ProjectRuntimeStatus = { phase: ProjectRuntimePhase; directory: string; command: string | null; previewUrl: string | null; strategy: string | null; message: string | null; logs: (ProjectRuntimeLogEntry)[] };
export type ProjectHandoffState = "ready" | "needs_attention" | "blocked";
export type ProjectHandoffResult = { directory: string; handoffFolder: string; summaryPath: string; createdFiles: (string)[]; missingItems: (string)[]; message: string; state: ProjectHandoffState };
export type ProjectRuntimePhase = "idle" | "starting" | "running" | "failed" | "unavailable";
export type SnapshotResult = { commit: string | null; branch: string | null; changedFiles: number; hadChanges: boolean; artifactPath: string | null };
export type Permissions = { supported: boolean; screen: boolean; accessibility: boolean; screenPrompted: boolean; accessibilityPrompted: boolean; restartRequired: boolean };
export type Permission = "screen" | "accessibility";
export type LinuxDisplayBackend = "wayland" | "auto";
export type WslPathMode = "windows" | "linux";
export type SecretStorage = "keyring" | "session";
export type WslConfig = { enabled: boolean };

export const desktopCommands = {
  killSidecar: (): Promise<null> => invoke<null>("kill_sidecar", {}),
  installCli: (): Promise<string> => invoke<string>("install_cli", {}),
  getPermissions: (): Promise<Permissions> => invoke<Permissions>("get_permissions", {}),
  requestPermissions: (): Promise<Permissions> => invoke<Permissions>("request_permissions", {}),
  openSettings: (permission: Permission): Promise<null> => invoke<null>("open_settings", { permission }),
  awaitInitialization: (events: Channel<InitStep>): Promise<ServerReadyData> => invoke<ServerReadyData>("await_initialization", { events }),
  getDefaultServerUrl: (): Promise<string | null> => invoke<string | null>("get_default_server_url", {}),
  setDefaultServerUrl: (url: string | null): Promise<null> => invoke<null>("set_default_server_url", { url }),
  getWslConfig: (): Promise<WslConfig> => invoke<WslConfig>("get_wsl_config", {}),
  setWslConfig: (config: WslConfig): Promise<null> => invoke<null>("set_wsl_config", { config }),
  getDisplayBackend: (): Promise<LinuxDisplayBackend | null> => invoke<LinuxDisplayBackend | null>("get_display_backend", {}),
  setDisplayBackend: (backend: LinuxDisplayBackend): Promise<null> => invoke<null>("set_display_backend", { backend }),
  parseMarkdownCommand: (markdown: string): Promise<string> => invoke<string>("parse_markdown_command", { markdown }),
  checkAppExists: (appName: string): Promise<boolean> => invoke<boolean>("check_app_exists", { appName }),
  wslPath: (path: string, mode: WslPathMode | null): Promise<string> => invoke<string>("wsl_path", { path, mode }),
  resolveAppPath: (appName: string): Promise<string | null> => invoke<string | null>("resolve_app_path", { appName }),
  openPath: (path: string, appName: string | null): Promise<null> => invoke<null>("open_path", { path, appName }),
  ensureDirectory: (path: string): Promise<null> => invoke<null>("ensure_directory", { path }),
  storeAsset: (mime: string, data: string): Promise<string> => invoke<string>("store_asset", { mime, data }),
  loadAsset: (url: string, mime: string): Promise<string> => invoke<string>("load_asset", { url, mime }),
  backupStore: (name: string): Promise<null> => invoke<null>("backup_store", { name }),
  recoverStore: (name: string): Promise<null> => invoke<null>("recover_store", { name }),
  stageStore: (name: string): Promise<null> => invoke<null>("stage_store", { name }),
  commitStore: (name: string): Promise<null> => invoke<null>("commit_store", { name }),
  migrateStore: (name: string): Promise<boolean> => invoke<boolean>("migrate_store", { name }),
  gcAssets: (): Promise<boolean> => invoke<boolean>("gc_assets", {}),
  rendererHeartbeat: (): Promise<null> => invoke<null>("renderer_heartbeat", {}),
  rendererCloseReady: (): Promise<null> => invoke<null>("renderer_close_ready", {}),
  rendererCloseCancel: (): Promise<null> => invoke<null>("renderer_close_cancel", {}),
  openExternalUrl: (url: string): Promise<null> => invoke<null>("open_external_url", { url }),
  openOpenSourceLicenses: (): Promise<null> => invoke<null>("open_open_source_licenses", {}),
  snapshotProject: (directory: string, projectName: string | null): Promise<SnapshotResult> => invoke<SnapshotResult>("snapshot_project", { directory, projectName }),
  generateProjectHandoff: (directory: string, configuredCommand: string | null): Promise<ProjectHandoffResult> => invoke<ProjectHandoffResult>("generate_project_handoff", { directory, configuredCommand }),
  getProjectRuntimeStatus: (directory: string, configuredCommand: string | null): Promise<ProjectRuntimeStatus> => invoke<ProjectRuntimeStatus>("get_project_runtime_status", { directory, configuredCommand }),
  startProjectRuntime: (directory: string, configuredCommand: string | null): Promise<ProjectRuntimeStatus> => invoke<ProjectRuntimeStatus>("start_project_runtime", { directory, configuredCommand }),
  stopProjectRuntime: (directory: string): Promise<ProjectRuntimeStatus> => invoke<ProjectRuntimeStatus>("stop_project_runtime", { directory }),
  getSecret: (key: string): Promise<string | null> => invoke<string | null>("get_secret", { key }),
  setSecret: (key: string, value: string): Promise<SecretStorage> => invoke<SecretStorage>("set_secret", { key, value }),
  deleteSecret: (key: string): Promise<null> => invoke<null>("delete_secret", { key }),
};

export const desktopEvents = {
  loadingWindowComplete: makeEvent<null>("loading-window-complete"),
  sqliteMigrationProgress: makeEvent<SqliteMigrationProgress>("sqlite-migration-progress"),
};
