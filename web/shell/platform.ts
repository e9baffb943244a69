// The platform object: the web interface's only door to the desktop. Every
// host command and shell plugin the interface uses has one member here.
import type { Accessor } from "solid-js";
import type { InitStep, ServerReadyData, SqliteMigrationProgress } from "./bindings";
import { halviGlobal } from "./halvi-global";
import {
  commands,
  events,
  type ComputerUsePermission,
  type ComputerUsePermissions,
  type LinuxDisplayBackend,
  type ProjectHandoffResult,
  type ProjectRuntimeStatus,
  type SecretStorage,
  type SnapshotResult,
} from "./host";
import { Channel } from "./ipc";
import { flushBeforeExit, installFlushHooks, storageFor } from "./persist/lifecycle";
import type { Storage } from "./persist/storage";
import { readClipboardRgba } from "./plugins/clipboard";
import { openDialog, saveDialog } from "./plugins/dialog";
import { nativeFetch } from "./plugins/http";
import { closeNotification, isPermissionGranted, requestPermission, showNotification } from "./plugins/notification";
import { openUrl } from "./plugins/opener";
import { currentOsType, loadOsType, type OsType } from "./plugins/os";
import { restartProcess } from "./plugins/process";
import { shellOpen } from "./plugins/shell";
import { bringWindowForward, isWindowFocused } from "./plugins/window";
import { webviewZoom } from "./zoom";

export const APP_VERSION: string = __APP_VERSION__;
export const NOTIFICATION_ICON = "/favicon-96x96-v3.png";

const DIALOG_TEXTS: Record<string, string> = {
  "desktop.dialog.chooseFolder": "Choose a folder",
  "desktop.dialog.chooseFile": "Choose a file",
  "desktop.dialog.saveFile": "Save file",
};

export interface PickerOptions {
  multiple?: boolean;
  title?: string;
}

/** The start-up part of the platform: the loading window, which builds no platform object, uses it alone. */
export interface StartupCalls {
  /** The host's answer once the sidecar is up; `onStep` sees each start-up phase. */
  awaitInitialization(onStep: (step: InitStep) => void): Promise<ServerReadyData>;
  /** Tells the host the page is alive. */
  heartbeat(): Promise<void>;
  /** Tells the host the main window has shown the application, so the loading window may go. */
  loadingWindowComplete(): Promise<void>;
  /** Follows the database migration; answers the function that stops following. */
  listenMigrationProgress(handler: (progress: SqliteMigrationProgress) => void): Promise<() => void>;
}

const done = async (p: Promise<unknown>): Promise<void> => void (await p);

export const startupCalls: StartupCalls = {
  awaitInitialization: (onStep) => commands.awaitInitialization(new Channel<InitStep>(onStep)),
  heartbeat: () => done(commands.rendererHeartbeat()),
  loadingWindowComplete: () => done(events.loadingWindowComplete.emit(null)),
  listenMigrationProgress: (handler) => events.sqliteMigrationProgress.listen(handler),
};

export interface Platform extends StartupCalls {
  readonly platform: "desktop";
  readonly os: OsType | undefined;
  readonly version: string;
  openDirectoryPickerDialog(options?: PickerOptions): Promise<string | string[] | null>;
  openFilePickerDialog(options?: PickerOptions): Promise<string | string[] | null>;
  saveFilePickerDialog(options?: { title?: string; defaultPath?: string }): Promise<string | null>;
  openLink(url: string): Promise<void>;
  openPath(path: string, app?: string): Promise<void>;
  openOpenSourceLicenses(): Promise<void>;
  ensureDirectory(path: string): Promise<void>;
  loadAsset(url: string, mime: string): Promise<string>;
  snapshotProject(directory: string, projectName?: string | null): Promise<SnapshotResult>;
  generateProjectHandoff(directory: string, configuredCommand?: string | null): Promise<ProjectHandoffResult>;
  getProjectRuntimeStatus(directory: string, configuredCommand?: string | null): Promise<ProjectRuntimeStatus>;
  startProjectRuntime(directory: string, configuredCommand?: string | null): Promise<ProjectRuntimeStatus>;
  stopProjectRuntime(directory: string): Promise<ProjectRuntimeStatus>;
  back(): void;
  forward(): void;
  storage(name?: string): Storage;
  checkUpdate(): Promise<{ updateAvailable: false }>;
  restart(): Promise<void>;
  getComputerUsePermissions(): Promise<ComputerUsePermissions>;
  requestComputerUsePermissions(): Promise<ComputerUsePermissions>;
  openComputerUseSettings(permission: ComputerUsePermission): Promise<void>;
  notify(title: string, body?: string, href?: string): Promise<void>;
  fetch(input: RequestInfo | URL, init?: RequestInit): Promise<Response>;
  getWslEnabled(): Promise<boolean>;
  setWslEnabled(enabled: boolean): Promise<void>;
  getDefaultServer(): Promise<string | null>;
  setDefaultServer(url: string | null): Promise<void>;
  /** Saved server passwords in the desktop's secret storage, by server key. */
  getSecret(key: string): Promise<string | null>;
  setSecret(key: string, value: string): Promise<SecretStorage>;
  deleteSecret(key: string): Promise<void>;
  /** Sets (or, with null, removes) one key of a store's backup, keeping the rest. */
  rewriteStoreBackup(name: string, key: string, value: string | null): Promise<void>;
  getDisplayBackend(): Promise<LinuxDisplayBackend | null>;
  setDisplayBackend(backend: LinuxDisplayBackend): Promise<void>;
  parseMarkdown(markdown: string): Promise<string>;
  readonly webviewZoom: Accessor<number>;
  checkAppExists(appName: string): Promise<boolean>;
  readClipboardImage(): Promise<File | null>;
}

export interface PlatformOptions {
  /** Dictionary lookup for the dialog titles; English when absent. */
  t?: (key: string) => string;
  /** Called with the clicked notification's `href` (the entry's navigation). */
  onNotificationClick?: (href: string | undefined) => void;
}

// http(s) through the opener; other link text (it can come from agent
// output) tries the opener and then the scoped shell open, nothing else.
export async function openLink(url: string): Promise<void> {
  if (/^https?:/i.test(url)) return openUrl(url);
  try {
    await openUrl(url);
  } catch {
    await shellOpen(url);
  }
}

function pagePermission(): NotificationPermission | undefined {
  return typeof Notification === "undefined" ? undefined : Notification.permission;
}

async function notificationAllowed(): Promise<boolean> {
  const page = pagePermission();
  if (page === "granted") return true;
  if ((page === undefined || page === "default") && (await isPermissionGranted()) === true) return true;
  return (await requestPermission()) === "granted";
}

export async function notify(
  title: string,
  body: string | undefined,
  href: string | undefined,
  onClick: (href: string | undefined) => void = () => {},
): Promise<void> {
  try {
    if (!(await notificationAllowed())) return;
    const focused = await isWindowFocused().catch(() => document.hasFocus());
    if (focused) return;
    const icon = new URL(NOTIFICATION_ICON, window.location.href).href;
    const id = await showNotification({ title, body: body ?? "", icon }, () => {
      void (async () => {
        await bringWindowForward();
        onClick(href);
        await closeNotification(id).catch(() => {});
      })();
    });
  } catch {
    // Notifications are best effort.
  }
}

async function encodePng(rgba: Uint8Array, width: number, height: number): Promise<Blob | null> {
  const canvas = document.createElement("canvas");
  canvas.width = width;
  canvas.height = height;
  const context = canvas.getContext("2d");
  if (!context) return null;
  context.putImageData(new ImageData(new Uint8ClampedArray(rgba), width, height), 0, 0);
  return new Promise((resolve) => canvas.toBlob(resolve, "image/png"));
}

export async function readClipboardImage(): Promise<File | null> {
  try {
    const image = await readClipboardRgba();
    if (image.rgba.length === 0 || image.rgba.length !== image.width * image.height * 4) return null;
    const blob = await encodePng(image.rgba, image.width, image.height);
    if (!blob || blob.size === 0) return null;
    return new File([blob], `pasted-image-${Date.now()}.png`, { type: "image/png" });
  } catch {
    return null;
  }
}

let flushHooks = false;

export function createPlatform(options: PlatformOptions = {}): Platform {
  const t = options.t ?? ((key: string) => DIALOG_TEXTS[key] ?? key);
  void loadOsType();
  // One set of listeners per page, so a close is answered exactly once.
  if (!flushHooks) {
    flushHooks = true;
    installFlushHooks();
  }

  return {
    ...startupCalls,
    platform: "desktop",
    get os() {
      return currentOsType();
    },
    version: APP_VERSION,
    openDirectoryPickerDialog: (o = {}) =>
      openDialog({
        directory: true,
        multiple: o.multiple ?? false,
        title: o.title ?? t("desktop.dialog.chooseFolder"),
      }),
    openFilePickerDialog: (o = {}) =>
      openDialog({ directory: false, multiple: o.multiple ?? false, title: o.title ?? t("desktop.dialog.chooseFile") }),
    saveFilePickerDialog: (o = {}) =>
      saveDialog({ title: o.title ?? t("desktop.dialog.saveFile"), defaultPath: o.defaultPath ?? null }),
    openLink,
    openPath: (path, app) => done(commands.openPath(path, app ?? null)),
    openOpenSourceLicenses: () => done(commands.openOpenSourceLicenses()),
    ensureDirectory: (path) => done(commands.ensureDirectory(path)),
    loadAsset: (url, mime) => commands.loadAsset(url, mime),
    snapshotProject: (directory, name) => commands.snapshotProject(directory, name ?? null),
    generateProjectHandoff: (directory, command) => commands.generateProjectHandoff(directory, command ?? null),
    getProjectRuntimeStatus: (directory, command) => commands.getProjectRuntimeStatus(directory, command ?? null),
    startProjectRuntime: (directory, command) => commands.startProjectRuntime(directory, command ?? null),
    stopProjectRuntime: (directory) => commands.stopProjectRuntime(directory),
    back: () => window.history.back(),
    forward: () => window.history.forward(),
    storage: (name) => storageFor(name),
    // No self-updater exists, and the update check knows no Linux releases.
    checkUpdate: async () => ({ updateAvailable: false }),
    restart: async () => {
      // A restart ends the process like a close: pending writes first.
      if (!(await flushBeforeExit())) return;
      await commands.killSidecar().catch(() => {});
      await restartProcess();
    },
    getComputerUsePermissions: () => commands.getPermissions(),
    requestComputerUsePermissions: () => commands.requestPermissions(),
    openComputerUseSettings: (permission) => done(commands.openSettings(permission)),
    notify: (title, body, href) => notify(title, body, href, options.onNotificationClick),
    fetch: nativeFetch,
    getWslEnabled: () =>
      commands.getWslConfig().then(
        (config) => config.enabled,
        () => halviGlobal().wsl ?? false,
      ),
    setWslEnabled: (enabled) => done(commands.setWslConfig({ enabled })),
    getDefaultServer: () =>
      commands.getDefaultServerUrl().then(
        (url) => url || null,
        () => null,
      ),
    setDefaultServer: (url) => done(commands.setDefaultServerUrl(url)),
    getSecret: (key) => commands.getSecret(key),
    setSecret: (key, value) => commands.setSecret(key, value),
    deleteSecret: (key) => done(commands.deleteSecret(key)),
    rewriteStoreBackup: (name, key, value) => done(commands.rewriteStoreBackup(name, key, value)),
    getDisplayBackend: () => commands.getDisplayBackend().catch(() => null),
    setDisplayBackend: (backend) => done(commands.setDisplayBackend(backend)),
    parseMarkdown: (markdown) => commands.parseMarkdownCommand(markdown),
    webviewZoom,
    checkAppExists: (appName) => commands.checkAppExists(appName),
    readClipboardImage,
  };
}
