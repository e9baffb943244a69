// The sidecar's records as the sync stores hold them, the two stores, the
// client the stores load with, and the bounds the sync code keeps.
import type { SetStoreFunction } from "solid-js/store";
import type { OstrapodClient, PathInfo } from "../sdk/client";

// lint-ok: the sidecar's records, read by the reducers in the shape each event has; typing every one is the operation table's job
export type Rec = Record<string, any>;

/** The client the sync stores load with: a failed call throws. */
export type SyncClient = OstrapodClient<true>;

/** Directory stores kept at once; past that the least recently used unpinned ones go. */
export const MAX_DIRECTORY_STORES = 30;
/** An unpinned directory store not used for this long goes whatever the count. */
export const IDLE_MS = 20 * 60 * 1000;
/** How long after a configuration write the sidecar's restart events are ignored. */
export const IGNORE_WINDOW_MS = 10_000;
/** Directory bootstraps the refresh queue runs at once. */
export const PARALLEL_BOOTSTRAPS = 2;
/** Sessions asked for beyond a directory's limit, so that trims have something to show. */
export const SESSION_FETCH_EXTRA = 50;
/** How long `ready` waits for each global load, its retries included. */
export const GLOBAL_LOAD_LIMIT_MS = 10_000;
/** Messages per page of a session's history. */
export const PAGE_SIZE = 20;
/** Directories whose looked-at sessions a `Sync` context keeps track of. */
export const TRACKED_DIRECTORIES = 30;
/** How many more sessions a "more" in the list asks for. */
export const SESSION_FETCH_STEP = 10;

export interface SessionInfo {
  id: string;
  parentID?: string;
  title?: string;
  directory?: string;
  time?: { created?: number; updated?: number; archived?: number };
  [key: string]: unknown;
}

export interface MessageInfo {
  id: string;
  sessionID: string;
  role?: string;
  time?: { created?: number; [key: string]: unknown };
  [key: string]: unknown;
}

export interface MessagePart {
  id: string;
  messageID: string;
  sessionID?: string;
  type?: string;
  [key: string]: unknown;
}

export interface Keyed {
  id: string;
  sessionID: string;
  [key: string]: unknown;
}

export interface TodoItem {
  id: string;
  [key: string]: unknown;
}

export interface SessionFileDiff {
  file: string;
  [key: string]: unknown;
}

export interface ProviderState {
  all: Rec[];
  connected: string[];
  default: Record<string, string>;
}

export interface ProjectRecord {
  id: string;
  worktree: string;
  sandboxes?: string[];
  name?: string;
  icon?: Rec;
  commands?: Rec;
  [key: string]: unknown;
}

export interface GlobalStore {
  ready: boolean;
  path: PathInfo;
  project: ProjectRecord[];
  session_todo: Record<string, TodoItem[]>;
  provider: ProviderState;
  provider_auth: Record<string, unknown[]>;
  config: Rec;
  reload: "pending" | undefined;
}

export type DirectoryStatus = "loading" | "partial" | "complete";

export interface DirectoryStore {
  status: DirectoryStatus;
  project: string;
  projectMeta: Rec | undefined;
  icon: string | undefined;
  provider: ProviderState;
  config: Rec;
  path: PathInfo;
  agent: Rec[];
  command: Rec[];
  session: SessionInfo[];
  sessionTotal: number;
  session_status: Record<string, Rec>;
  session_diff: Record<string, SessionFileDiff[]>;
  todo: Record<string, TodoItem[]>;
  permission: Record<string, Keyed[]>;
  question: Record<string, Keyed[]>;
  mcp: Rec;
  lsp: Rec[];
  vcs: Rec | undefined;
  limit: number;
  message: Record<string, MessageInfo[]>;
  part: Record<string, MessagePart[]>;
}

export const emptyPath = (): PathInfo => ({ state: "", config: "", worktree: "", directory: "", home: "" });
export const emptyProvider = (): ProviderState => ({ all: [], connected: [], default: {} });

export const DEFAULT_LIMIT = 5;

export function emptyDirectoryStore(): DirectoryStore {
  return {
    status: "loading",
    project: "",
    projectMeta: undefined,
    icon: undefined,
    provider: emptyProvider(),
    config: {},
    path: emptyPath(),
    agent: [],
    command: [],
    session: [],
    sessionTotal: 0,
    session_status: {},
    session_diff: {},
    todo: {},
    permission: {},
    question: {},
    mcp: {},
    lsp: [],
    vcs: undefined,
    limit: DEFAULT_LIMIT,
    message: {},
    part: {},
  };
}

/** One payload of the event stream. */
export interface EventPayload {
  type: string;
  properties: Rec;
}

export type DirectoryPair = [DirectoryStore, SetStoreFunction<DirectoryStore>];

/** The part of `GlobalSDK` that the sync store uses. */
export interface SyncSDK {
  url: string;
  client: SyncClient;
  /** The server's connection; the clients are made again when it changes. */
  connection?: () => unknown;
  /** The server answered 401 to its credentials as they are now. */
  refused?: () => boolean;
  event: { listen(listener: (event: { name: string; details: EventPayload }) => void): () => void };
  createClient(options: { directory?: string; throwOnError: true }): SyncClient;
}
