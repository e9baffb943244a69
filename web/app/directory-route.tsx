// The "/:dir" route: turns the route segment into a project directory, asks
// the sidecar for its real path, and mounts the per-directory stack.
import { useLocation, useNavigate, useParams } from "@solidjs/router";
import { createEffect, createSignal, on, onCleanup, Show, type JSX } from "solid-js";
import { useLanguage } from "../i18n/language";
import { base64Decode, base64Encode } from "../shell/base64";
import { DataProvider } from "../kit/data";
import { showToast } from "../kit/toast";
import {
  CollaborationProvider,
  CommentsProvider,
  FileProvider,
  LocalProvider,
  TerminalProvider,
  useLocal,
} from "../contexts/placeholders";
import { PromptProvider } from "../contexts/prompt";
import { markLatestProjectSwitch, restore } from "../screens/project-switch";
import { SDKProvider } from "../sync/sdk";
import { SyncProvider, useDirectoryData } from "../sync/providers";
import { useGlobalSDK } from "../sync/global-sdk";

// Segment → resolved directory, for the page's lifetime.
const resolvedSegments = new Map<string, string>();
let lastRejected: string | undefined;

/** The directory a segment names: base64url of its text, or a path given as is. */
export function decodeSegment(segment: string): string | undefined {
  try {
    return base64Decode(segment);
  } catch {
    return segment.startsWith("/") ? segment : undefined;
  }
}

function uriDecoded(text: string): string {
  try {
    return decodeURIComponent(text);
  } catch {
    return text;
  }
}

/** `pathname` with its first segment exchanged for `segment`. */
export function withFirstSegment(pathname: string, segment: string): string {
  const rest = pathname.replace(/^\/[^/]*/, "");
  return `/${segment}${rest}`;
}

/** Forgets what earlier visits resolved; for tests. */
export function resetDirectoryRoutes(): void {
  resolvedSegments.clear();
  lastRejected = undefined;
}

function ModelRestorer(): null {
  const location = useLocation();
  const local = useLocal();
  let last: string | undefined;
  createEffect(() => {
    const model = restore(location.state);
    if (!model) return;
    const pair = `${model.providerID}\n${model.modelID}`;
    if (pair === last) return;
    last = pair;
    local.model.set(model);
  });
  return null;
}

function DirectoryStack(props: { directory: string; children?: JSX.Element }): JSX.Element {
  const navigate = useNavigate();
  const href = (id: string) => `/${base64Encode(props.directory)}/session/${id}`;
  return (
    <SDKProvider directory={props.directory}>
      <SyncProvider>
        <DataProvider
          data={useDirectoryData()}
          directory={props.directory}
          onSessionHref={href}
          onNavigateToSession={(id: string) => navigate(href(id))}
        >
          <LocalProvider>
            <ModelRestorer />
            <TerminalProvider>
              <FileProvider>
                <PromptProvider>
                  <CollaborationProvider>
                    <CommentsProvider>{props.children}</CommentsProvider>
                  </CollaborationProvider>
                </PromptProvider>
              </FileProvider>
            </TerminalProvider>
          </LocalProvider>
        </DataProvider>
      </SyncProvider>
    </SDKProvider>
  );
}

export default function DirectoryRoute(props: { children?: JSX.Element }): JSX.Element {
  const params = useParams();
  const location = useLocation();
  const navigate = useNavigate();
  const sdk = useGlobalSDK();
  const language = useLanguage();
  const [directory, setDirectory] = createSignal<string>();

  // Every resolution is a project switch, the remembered ones too.
  const markSwitch = (resolved: string) => {
    markLatestProjectSwitch(resolved, "resolved-directory");
    requestAnimationFrame(() => requestAnimationFrame(() => markLatestProjectSwitch(resolved, "workspace-ready")));
  };

  const settle = (segment: string, resolved: string) => {
    resolvedSegments.set(segment, resolved);
    resolvedSegments.set(base64Encode(resolved), resolved);
    lastRejected = undefined;
    setDirectory(resolved);
    markSwitch(resolved);
  };

  createEffect(
    on(
      () => params.dir,
      (param) => {
        if (param === undefined) return;
        const segment = uriDecoded(param);
        const known = resolvedSegments.get(segment);
        if (known !== undefined) {
          setDirectory(known);
          markSwitch(known);
          return;
        }
        const decoded = decodeSegment(segment);
        if (decoded === undefined) {
          if (lastRejected !== segment) {
            lastRejected = segment;
            showToast({
              variant: "error",
              title: language.t("common.requestFailed"),
              description: language.t("directory.error.invalidUrl"),
            });
          }
          navigate("/", { replace: true });
          return;
        }
        setDirectory(undefined);
        let current = true;
        onCleanup(() => (current = false));
        const lookup = async () => {
          try {
            const answer = await sdk.createClient({ directory: decoded, throwOnError: true }).path.get();
            return answer.data.directory || decoded;
          } catch {
            return decoded;
          }
        };
        void lookup().then((resolved) => {
          if (!current) return;
          settle(segment, resolved);
          if (resolved !== decoded)
            navigate(withFirstSegment(location.pathname, base64Encode(resolved)) + location.search + location.hash, {
              replace: true,
            });
        });
      },
    ),
  );

  return (
    <Show
      when={directory()}
      keyed
      fallback={
        <div
          data-component="directory-loading"
          class="min-h-0 flex-1"
          style={{ background: "var(--halvi-idea-editor-bg, var(--background-base))" }}
        />
      }
    >
      {(resolved) => <DirectoryStack directory={resolved}>{props.children}</DirectoryStack>}
    </Show>
  );
}
