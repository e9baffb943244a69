// Helpers around the client: retrying transient failures, recognising the
// sidecar's error shapes and turning them into readable texts.
import englishApp from "../i18n/dictionaries/en/app.json";
import { isRecord } from "../shell/guards";

export type Translator = (key: string, params?: Record<string, unknown>) => string | undefined;

type Rec = Record<string, unknown>;
const text = (v: unknown): string => (typeof v === "string" ? v : "");

function messageOf(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  if (isRecord(error) && typeof error.message === "string") return error.message;
  if (isRecord(error) && isRecord(error.data) && typeof error.data.message === "string") return error.data.message;
  return String(error);
}

// Failures worth another attempt, as each carrier words them: the webview's
// fetch, Node-style codes, and the host's fetch, which passes on libcurl's
// texts ("Failed to send request for url (…): Couldn't connect to server").
const TRANSIENT = [
  // webview
  "load failed",
  "network connection was lost",
  "network request failed",
  "failed to fetch",
  // socket codes
  "econnreset",
  "econnrefused",
  "etimedout",
  "socket hang up",
  // host fetch (libcurl)
  "couldn't connect to server",
  "could not connect to server",
  "connection refused",
  "connection reset",
  "could not resolve host",
  "couldn't resolve host",
  "timed out",
  "timeout was reached",
  "empty reply from server",
  "transfer closed with",
  "recv failure",
  "send failure",
];

export function isTransientError(error: unknown): boolean {
  const message = messageOf(error).toLowerCase();
  return TRANSIENT.some((t) => message.includes(t));
}

export interface RetryOptions {
  attempts?: number;
  delay?: number;
  factor?: number;
  maxDelay?: number;
  retryIf?: (error: unknown) => boolean;
}

export async function retry<T>(call: () => Promise<T>, options: RetryOptions = {}): Promise<T> {
  const { attempts = 3, delay = 500, factor = 2, maxDelay = 10000, retryIf = isTransientError } = options;
  for (let n = 0; ; n++) {
    try {
      return await call();
    } catch (error) {
      if (n + 1 >= attempts || !retryIf(error)) throw error;
      await new Promise((resolve) => setTimeout(resolve, Math.min(delay * factor ** n, maxDelay)));
    }
  }
}

export function isInvalidResourceError(error: unknown): boolean {
  const message = messageOf(error);
  return /resource id/i.test(message) && /invalid/i.test(message);
}

export async function retryOnInvalidResource<T>(
  call: () => Promise<T>,
  recover?: () => Promise<unknown> | unknown,
): Promise<T> {
  try {
    return await call();
  } catch (error) {
    if (!recover || !isInvalidResourceError(error)) throw error;
    await recover();
    return call();
  }
}

export function isMissingRoute(error: unknown): boolean {
  if (isRecord(error) && error.name === "NotFoundError") return true;
  return /^\s*(404|404\s+not found|not found)\s*$/i.test(messageOf(error));
}

function interpolate(template: string, params?: Record<string, unknown>): string {
  return template.replace(/\{\{\s*(\w+)\s*\}\}/g, (whole, name: string) =>
    params && name in params ? String(params[name]) : whole,
  );
}

/** The key's translation, or the fallback when there is none. */
export function tr(
  translator: Translator | undefined,
  key: string,
  fallback: string,
  params?: Record<string, unknown>,
): string {
  const value = translator?.(key, params);
  if (!value || value === key) return interpolate(fallback, params);
  return value;
}

// Two texts the dictionaries do not have: every locale shows them as they are.
const UNLISTED = {
  "error.chain.optimizePromptEmpty": "模型没有返回可用的优化文案，请稍后重试",
  "error.chain.optimizePromptRouteUnavailable": "当前应用包未包含优化输入接口，请使用最新打包版本",
} as const;
type ErrorKey = keyof typeof UNLISTED | Extract<keyof typeof englishApp, `error.chain.${string}`>;

// Without a translator the text is the English dictionary's, except that the
// config hint then names the file the sidecar reads.
const say = (t: Translator | undefined, key: ErrorKey, params?: Record<string, unknown>) =>
  tr(
    t,
    key,
    key === "error.chain.checkConfig" && !t
      ? "Check your config (ostrapod.json) provider/model names"
      : key in UNLISTED
        ? UNLISTED[key as keyof typeof UNLISTED]
        : englishApp[key as keyof typeof englishApp],
    params,
  );

const CONNECT_FAILED = "模型服务连接失败，请检查网络、代理或当前模型服务地址后重试。";
const LEADING_TAG = /^\s*(?:AI_)?\w*Error:\s*/i;
const STACK_TAIL =
  /\s+at\s+(?:<anonymous>|[\w$.]+)\s*\((?:\/\$bunfs|native:|https?:\/\/|file:\/\/|\/Users\/|[A-Za-z]:\\)[\s\S]*$/;

export function sanitizeServerErrorMessage(message: string): string {
  const cleaned = message.replace(LEADING_TAG, "").replace(STACK_TAIL, "").trim();
  if (
    /unable to connect\. is the computer able to access the url\?|was there a typo in the url or port\?/i.test(cleaned)
  )
    return CONNECT_FAILED;
  return cleaned;
}

const EMPTY_OUTPUT = /(?:AI_)?NoOutputGeneratedError|No output generated\. Check the stream for errors/i;

function configInvalid(data: Rec, t?: Translator): string {
  const path = !data.path || data.path === "config" ? "config" : String(data.path);
  const issues: Rec[] = Array.isArray(data.issues) ? data.issues.filter(isRecord) : [];
  const detail = issues.length
    ? issues
        .map((issue) => {
          const where = Array.isArray(issue.path) ? issue.path.join(".") : "";
          const message = text(issue.message).trim();
          return where ? say(t, "error.chain.configIssue", { path: where, message }) : message;
        })
        .join("\n")
    : text(data.message).trim();
  return detail
    ? say(t, "error.chain.configInvalidWithMessage", { path, message: detail })
    : say(t, "error.chain.configInvalid", { path });
}

function modelNotFound(data: Rec, t?: Translator): string {
  const lines = [
    say(t, "error.chain.modelNotFound", { provider: text(data.providerID).trim(), model: text(data.modelID).trim() }),
  ];
  const suggestions = Array.isArray(data.suggestions) ? data.suggestions.filter((s) => typeof s === "string" && s) : [];
  if (suggestions.length)
    lines.push(say(t, "error.chain.didYouMean", { suggestions: suggestions.slice(0, 5).join(", ") }));
  lines.push(say(t, "error.chain.checkConfig"));
  return lines.join("\n");
}

function apiError(data: Rec, t?: Translator): string {
  const message = text(data.message).trim();
  const status = typeof data.statusCode === "number" ? data.statusCode : undefined;
  const noDetail =
    !message || message.toLowerCase() === "<none>" || /^\s*(<!doctype|<html)/i.test(text(data.responseBody));
  if (noDetail) {
    if (status === 504 || status === 524) return say(t, "error.chain.modelTimeout", { status });
    if (status === 502 || status === 503) return say(t, "error.chain.modelUnavailable", { status });
    return say(t, "error.chain.modelRequestFailed", { status: status ?? "?" });
  }
  return sanitizeServerErrorMessage(message);
}

const HTML = /^\s*(?:<!doctype|<html|<head|<body)/i;

/** The status line an HTML error page (a proxy's, typically) names in its title or first heading. */
function htmlStatusLine(page: string): string | undefined {
  const found = /<title[^>]*>([\s\S]*?)<\/title>/i.exec(page) ?? /<h1[^>]*>([\s\S]*?)<\/h1>/i.exec(page);
  const line = found?.[1]
    ?.replace(/<[^>]*>/g, " ")
    .replace(/&nbsp;/g, " ")
    .replace(/\s+/g, " ")
    .trim();
  return line || undefined;
}

// The stand-in's 401 body, and the bare texts servers and proxies send with one.
const isUnauthorized = (error: unknown) =>
  (isRecord(error) && error.error === "unauthorized") ||
  (typeof error === "string" && /^\s*(?:401(?:\s+unauthorized)?|unauthorized)\s*$/i.test(error));

export function formatServerError(error: unknown, translator?: Translator, fallback?: string): string {
  if (isUnauthorized(error)) return say(translator, "error.chain.unauthorized");
  if (typeof error === "string" && HTML.test(error))
    return htmlStatusLine(error) ?? (fallback || say(translator, "error.chain.unknown"));
  if (isRecord(error) && isRecord(error.data)) {
    if (error.name === "ConfigInvalidError") return configInvalid(error.data, translator);
    if (error.name === "ProviderModelNotFoundError") return modelNotFound(error.data, translator);
    if (error.name === "APIError") {
      return apiError(error.data, translator);
    }
  }
  if (isRecord(error) && isRecord(error.data) && text(error.data.message).trim()) {
    const message = text(error.data.message).trim();
    return EMPTY_OUTPUT.test(message)
      ? say(translator, "error.chain.optimizePromptEmpty")
      : sanitizeServerErrorMessage(message);
  }
  const message = isRecord(error) ? text(error.message) : "";
  if (message) {
    if (message === "empty_optimized_prompt" || EMPTY_OUTPUT.test(message))
      return say(translator, "error.chain.optimizePromptEmpty");
    if (message === "prompt_optimize_route_unavailable")
      return say(translator, "error.chain.optimizePromptRouteUnavailable");
    return sanitizeServerErrorMessage(message);
  }
  if (typeof error === "string" && error.trim()) return sanitizeServerErrorMessage(error);
  return fallback || say(translator, "error.chain.unknown");
}
