// The two contexts through which shared message components reach their data
// and the file viewer.
import type { Component } from "solid-js";
import { createSimpleContext } from "./context";
import { isRecord } from "../shell/guards";

type Record_ = Record<string, unknown>;

export interface DataStore {
  provider: Record_;
  session: unknown[];
  session_status: Record_;
  session_diff: Record_;
  session_diff_preload?: Record_;
  message: Record_;
  part: Record_;
}

/** A view of the data whose members always have their kind; it reads through, so a reactive store stays reactive. */
export function sanitiseData(read: () => unknown): DataStore {
  const source = () => {
    const data = read();
    return isRecord(data) ? data : {};
  };
  const map = (key: string) => () => {
    const value = source()[key];
    return isRecord(value) ? value : {};
  };
  const provider = map("provider");
  const status = map("session_status");
  const diff = map("session_diff");
  const message = map("message");
  const part = map("part");
  return {
    get provider() {
      return provider();
    },
    get session() {
      const value = source().session;
      return Array.isArray(value) ? value : [];
    },
    get session_status() {
      return status();
    },
    get session_diff() {
      return diff();
    },
    get session_diff_preload() {
      const value = source().session_diff_preload;
      return isRecord(value) ? value : undefined;
    },
    get message() {
      return message();
    },
    get part() {
      return part();
    },
  };
}

export interface WorldView {
  /** Whether the world view of a sub-agent's work can be opened. */
  available: (sessionID: string) => boolean;
  open: (sessionID: string) => void;
}

export interface DataProps {
  data: unknown;
  directory: string;
  onNavigateToSession: (sessionID: string) => void;
  onSessionHref: (sessionID: string) => string;
  world?: WorldView;
}

export const { provider: DataProvider, use: useData } = createSimpleContext({
  name: "Data",
  gate: false,
  init: (props: DataProps) => ({
    store: sanitiseData(() => props.data),
    get directory() {
      return props.directory;
    },
    navigateToSession: (sessionID: string) => props.onNavigateToSession(sessionID),
    sessionHref: (sessionID: string) => props.onSessionHref(sessionID),
    get world() {
      return props.world;
    },
  }),
});

export const { provider: FileComponentProvider, use: useFileComponent } = createSimpleContext({
  name: "FileComponent",
  gate: false,
  // lint-ok: the file component's props are the caller's, whatever component is given
  init: (props: { component: Component<any> }) => props.component,
});
