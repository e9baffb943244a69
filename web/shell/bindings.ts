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
export type StoreLoadOptions = { autoSave: boolean; defaults: Record<string, unknown> };
export type OpenDialogOptions = { directory: boolean; multiple: boolean; title: string };
export type OpenDialogAnswer = string | (string)[] | null;
export type SaveDialogOptions = { title: string; defaultPath: string | null };
export type MessageKind = "info" | "warning" | "error";
export type PermissionState = "granted" | "denied" | "default";
export type NotificationOptions = { id: unknown; title: string; body: string; icon: string };
export type ImageSize = { width: number; height: number };

export const GLOBAL_STORE = "ostrapod.global.dat";

export const desktopCommands = {
  awaitInitialization: (events: Channel<InitStep>): Promise<ServerReadyData> => invoke<ServerReadyData>("await_initialization", { events }),
  rendererHeartbeat: (): Promise<null> => invoke<null>("renderer_heartbeat", {}),
  rendererCloseReady: (): Promise<null> => invoke<null>("renderer_close_ready", {}),
  rendererCloseCancel: (): Promise<null> => invoke<null>("renderer_close_cancel", {}),
  rendererCloseListening: (): Promise<null> => invoke<null>("renderer_close_listening", {}),
  backupStore: (name: string): Promise<null> => invoke<null>("backup_store", { name }),
  rewriteStoreBackup: (name: string, key: string, value: string | null): Promise<null> => invoke<null>("rewrite_store_backup", { name, key, value }),
  recoverStore: (name: string): Promise<null> => invoke<null>("recover_store", { name }),
  stageStore: (name: string): Promise<null> => invoke<null>("stage_store", { name }),
  commitStore: (name: string): Promise<null> => invoke<null>("commit_store", { name }),
  migrateStore: (name: string): Promise<boolean> => invoke<boolean>("migrate_store", { name }),
  storeAsset: (mime: string, data: string): Promise<string> => invoke<string>("store_asset", { mime, data }),
  loadAsset: (url: string, mime: string): Promise<string> => invoke<string>("load_asset", { url, mime }),
  gcAssets: (): Promise<boolean> => invoke<boolean>("gc_assets", {}),
  getProjectRuntimeStatus: (directory: string, configuredCommand: string | null): Promise<ProjectRuntimeStatus> => invoke<ProjectRuntimeStatus>("get_project_runtime_status", { directory, configuredCommand }),
  startProjectRuntime: (directory: string, configuredCommand: string | null): Promise<ProjectRuntimeStatus> => invoke<ProjectRuntimeStatus>("start_project_runtime", { directory, configuredCommand }),
  stopProjectRuntime: (directory: string): Promise<ProjectRuntimeStatus> => invoke<ProjectRuntimeStatus>("stop_project_runtime", { directory }),
  snapshotProject: (directory: string, projectName: string | null): Promise<SnapshotResult> => invoke<SnapshotResult>("snapshot_project", { directory, projectName }),
  generateProjectHandoff: (directory: string, configuredCommand: string | null): Promise<ProjectHandoffResult> => invoke<ProjectHandoffResult>("generate_project_handoff", { directory, configuredCommand }),
  getPermissions: (): Promise<Permissions> => invoke<Permissions>("get_permissions", {}),
  requestPermissions: (): Promise<Permissions> => invoke<Permissions>("request_permissions", {}),
  openSettings: (permission: Permission): Promise<null> => invoke<null>("open_settings", { permission }),
  getDisplayBackend: (): Promise<LinuxDisplayBackend | null> => invoke<LinuxDisplayBackend | null>("get_display_backend", {}),
  setDisplayBackend: (backend: LinuxDisplayBackend): Promise<null> => invoke<null>("set_display_backend", { backend }),
  parseMarkdownCommand: (markdown: string): Promise<string> => invoke<string>("parse_markdown_command", { markdown }),
  checkAppExists: (appName: string): Promise<boolean> => invoke<boolean>("check_app_exists", { appName }),
  wslPath: (path: string, mode: WslPathMode | null): Promise<string> => invoke<string>("wsl_path", { path, mode }),
  resolveAppPath: (appName: string): Promise<string | null> => invoke<string | null>("resolve_app_path", { appName }),
  openPath: (path: string, appName: string | null): Promise<null> => invoke<null>("open_path", { path, appName }),
  ensureDirectory: (path: string): Promise<null> => invoke<null>("ensure_directory", { path }),
  openExternalUrl: (url: string): Promise<null> => invoke<null>("open_external_url", { url }),
  openOpenSourceLicenses: (): Promise<null> => invoke<null>("open_open_source_licenses", {}),
  getSecret: (key: string): Promise<string | null> => invoke<string | null>("get_secret", { key }),
  setSecret: (key: string, value: string): Promise<SecretStorage> => invoke<SecretStorage>("set_secret", { key, value }),
  deleteSecret: (key: string): Promise<null> => invoke<null>("delete_secret", { key }),
  killSidecar: (): Promise<null> => invoke<null>("kill_sidecar", {}),
  installCli: (): Promise<string> => invoke<string>("install_cli", {}),
  getDefaultServerUrl: (): Promise<string | null> => invoke<string | null>("get_default_server_url", {}),
  setDefaultServerUrl: (url: string | null): Promise<null> => invoke<null>("set_default_server_url", { url }),
  getWslConfig: (): Promise<WslConfig> => invoke<WslConfig>("get_wsl_config", {}),
  setWslConfig: (config: WslConfig): Promise<null> => invoke<null>("set_wsl_config", { config }),
};

export const pluginCommands = {
  event: {
    emit: (event: string, payload?: unknown | null): Promise<null> => invoke<null>("plugin:event|emit", { event, payload }),
    emitTo: (target: string, event: string, payload?: unknown | null): Promise<null> => invoke<null>("plugin:event|emit_to", { target, event, payload }),
    listen: (): Promise<null> => invoke<null>("plugin:event|listen", {}),
    unlisten: (): Promise<null> => invoke<null>("plugin:event|unlisten", {}),
  },
  deepLink: {
    getCurrent: (): Promise<(string)[] | null> => invoke<(string)[] | null>("plugin:deep-link|get_current", {}),
  },
  os: {
    osType: (): Promise<string> => invoke<string>("plugin:os|os_type", {}),
    platform: (): Promise<string> => invoke<string>("plugin:os|platform", {}),
  },
  windowState: {
    filename: (): Promise<string> => invoke<string>("plugin:window-state|filename", {}),
    saveWindowState: (): Promise<null> => invoke<null>("plugin:window-state|save_window_state", {}),
    restoreState: (label?: string | null): Promise<null> => invoke<null>("plugin:window-state|restore_state", { label }),
  },
  store: {
    load: (path: string, options?: StoreLoadOptions | null): Promise<number> => invoke<number>("plugin:store|load", { path, options }),
    get: (rid: number, key: string): Promise<unknown> => invoke<unknown>("plugin:store|get", { rid, key }),
    set: (rid: number, key: string, value: unknown): Promise<null> => invoke<null>("plugin:store|set", { rid, key, value }),
    delete: (rid: number, key: string): Promise<boolean> => invoke<boolean>("plugin:store|delete", { rid, key }),
    clear: (rid: number): Promise<null> => invoke<null>("plugin:store|clear", { rid }),
    keys: (rid: number): Promise<(string)[]> => invoke<(string)[]>("plugin:store|keys", { rid }),
    length: (rid: number): Promise<number> => invoke<number>("plugin:store|length", { rid }),
    save: (rid: number): Promise<null> => invoke<null>("plugin:store|save", { rid }),
  },
  dialog: {
    open: (options: OpenDialogOptions): Promise<OpenDialogAnswer> => invoke<OpenDialogAnswer>("plugin:dialog|open", { options }),
    save: (options: SaveDialogOptions): Promise<string | null> => invoke<string | null>("plugin:dialog|save", { options }),
    message: (message: string, title?: string | null, kind?: MessageKind | null): Promise<null> => invoke<null>("plugin:dialog|message", { message, title, kind }),
    ask: (message: string, title?: string | null, kind?: MessageKind | null): Promise<boolean> => invoke<boolean>("plugin:dialog|ask", { message, title, kind }),
    confirm: (message: string, title?: string | null, kind?: MessageKind | null): Promise<boolean> => invoke<boolean>("plugin:dialog|confirm", { message, title, kind }),
  },
  shell: {
    open: (path: string): Promise<null> => invoke<null>("plugin:shell|open", { path }),
  },
  process: {
    exit: (code?: number | null): Promise<null> => invoke<null>("plugin:process|exit", { code }),
    restart: (): Promise<null> => invoke<null>("plugin:process|restart", {}),
  },
  opener: {
    openUrl: (url: string): Promise<null> => invoke<null>("plugin:opener|open_url", { url }),
    openPath: (path: string, with_?: string | null): Promise<null> => invoke<null>("plugin:opener|open_path", { path, with: with_ }),
  },
  clipboardManager: {
    readImage: (): Promise<number> => invoke<number>("plugin:clipboard-manager|read_image", {}),
  },
  http: {
    fetch: (clientConfig: unknown): Promise<number> => invoke<number>("plugin:http|fetch", { clientConfig }),
    fetchCancel: (rid: number): Promise<null> => invoke<null>("plugin:http|fetch_cancel", { rid }),
    fetchCancelBody: (rid: number): Promise<null> => invoke<null>("plugin:http|fetch_cancel_body", { rid }),
    fetchSend: (rid: number): Promise<unknown> => invoke<unknown>("plugin:http|fetch_send", { rid }),
    fetchReadBody: (rid: number): Promise<string | null> => invoke<string | null>("plugin:http|fetch_read_body", { rid }),
  },
  notification: {
    isPermissionGranted: (): Promise<boolean> => invoke<boolean>("plugin:notification|is_permission_granted", {}),
    requestPermission: (): Promise<PermissionState> => invoke<PermissionState>("plugin:notification|request_permission", {}),
    notify: (options: NotificationOptions): Promise<null> => invoke<null>("plugin:notification|notify", { options }),
    removeActive: (notifications: (unknown)[]): Promise<null> => invoke<null>("plugin:notification|remove_active", { notifications }),
  },
  window: {
    show: (label?: string | null): Promise<null> => invoke<null>("plugin:window|show", { label }),
    unminimize: (label?: string | null): Promise<null> => invoke<null>("plugin:window|unminimize", { label }),
    setFocus: (label?: string | null): Promise<null> => invoke<null>("plugin:window|set_focus", { label }),
    minimize: (label?: string | null): Promise<null> => invoke<null>("plugin:window|minimize", { label }),
    maximize: (label?: string | null): Promise<null> => invoke<null>("plugin:window|maximize", { label }),
    toggleMaximize: (label?: string | null): Promise<null> => invoke<null>("plugin:window|toggle_maximize", { label }),
    internalToggleMaximize: (label?: string | null): Promise<null> => invoke<null>("plugin:window|internal_toggle_maximize", { label }),
    close: (label?: string | null): Promise<null> => invoke<null>("plugin:window|close", { label }),
    startDragging: (label?: string | null): Promise<null> => invoke<null>("plugin:window|start_dragging", { label }),
    isFocused: (label?: string | null): Promise<boolean> => invoke<boolean>("plugin:window|is_focused", { label }),
    isMaximized: (label?: string | null): Promise<boolean> => invoke<boolean>("plugin:window|is_maximized", { label }),
    isDecorated: (label?: string | null): Promise<boolean> => invoke<boolean>("plugin:window|is_decorated", { label }),
  },
  webview: {
    setWebviewZoom: (value: number, label?: string | null): Promise<null> => invoke<null>("plugin:webview|set_webview_zoom", { value, label }),
  },
  image: {
    rgba: (rid: number): Promise<string> => invoke<string>("plugin:image|rgba", { rid }),
    size: (rid: number): Promise<ImageSize> => invoke<ImageSize>("plugin:image|size", { rid }),
  },
  resources: {
    close: (rid: number): Promise<null> => invoke<null>("plugin:resources|close", { rid }),
  },
};

export const desktopEvents = {
  loadingWindowComplete: makeEvent<null>("loading-window-complete"),
  sqliteMigrationProgress: makeEvent<SqliteMigrationProgress>("sqlite-migration-progress"),
};
