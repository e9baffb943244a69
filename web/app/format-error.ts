// The text of the error page: typed sidecar errors in words, ordinary errors
// with their stack and cause chain, anything else as JSON.
import type { Translator } from "../sdk/errors";
import { isRecord } from "../shell/guards";

const RULE = "─".repeat(40);

type Record_ = Record<string, unknown>;
const text = (v: unknown): string | undefined => (typeof v === "string" && v !== "" ? v : undefined);

function typedText(name: string, data: Record_, t: (key: string, params?: Record_) => string): string {
  switch (name) {
    case "MCPFailed":
      return t("error.chain.mcpFailed", { name: data.name });
    case "ProviderAuthError":
      return t("error.chain.providerAuthFailed", {
        provider: text(data.providerID) ?? t("common.unknown"),
        message: data.message,
      });
    case "APIError": {
      const lines = [text(data.message) ?? t("error.chain.apiError")];
      if (data.statusCode !== undefined && data.statusCode !== null)
        lines.push(t("error.chain.status", { status: data.statusCode }));
      if (data.isRetryable !== undefined && data.isRetryable !== null)
        lines.push(t("error.chain.retryable", { retryable: data.isRetryable }));
      if (data.responseBody !== undefined && data.responseBody !== null)
        lines.push(t("error.chain.responseBody", { body: data.responseBody }));
      return lines.join("\n");
    }
    case "ProviderModelNotFoundError": {
      const lines = [t("error.chain.modelNotFound", { provider: data.providerID, model: data.modelID })];
      const suggestions = Array.isArray(data.suggestions) ? data.suggestions.filter((s) => typeof s === "string") : [];
      if (suggestions.length > 0) lines.push(t("error.chain.didYouMean", { suggestions: suggestions.join(", ") }));
      lines.push(t("error.chain.checkConfig"));
      return lines.join("\n");
    }
    case "ProviderInitError":
      return t("error.chain.providerInitFailed", { provider: data.providerID });
    case "ConfigJsonError":
      return text(data.message)
        ? t("error.chain.configJsonInvalidWithMessage", { path: data.path, message: data.message })
        : t("error.chain.configJsonInvalid", { path: data.path });
    case "ConfigDirectoryTypoError":
      return t("error.chain.configDirectoryTypo", { dir: data.dir, path: data.path, suggestion: data.suggestion });
    case "ConfigFrontmatterError":
      return t("error.chain.configFrontmatterError", { path: data.path, message: data.message });
    case "ConfigInvalidError": {
      const lines = [
        text(data.message)
          ? t("error.chain.configInvalidWithMessage", { path: data.path, message: data.message })
          : t("error.chain.configInvalid", { path: data.path }),
      ];
      for (const issue of Array.isArray(data.issues) ? data.issues : []) {
        if (!isRecord(issue)) continue;
        const path = Array.isArray(issue.path) ? issue.path.join(".") : "";
        lines.push(`↳ ${String(issue.message ?? "")} ${path}`);
      }
      return lines.join("\n");
    }
    default:
      return text(data.message) ?? safeJson(data, t);
  }
}

// Indented JSON that survives big integers and objects met twice.
function safeJson(value: unknown, t: (key: string) => string): string {
  const seen = new WeakSet<object>();
  const out = JSON.stringify(
    value,
    (_key, v: unknown) => {
      if (typeof v === "bigint") return v.toString();
      if (typeof v === "object" && v !== null) {
        if (seen.has(v)) return t("error.page.circular");
        seen.add(v);
      }
      return v;
    },
    2,
  );
  return out ?? String(value);
}

function errorText(error: Error): string {
  const head = `${error.name}: ${error.message}`;
  const stack = error.stack ?? "";
  if (stack.startsWith(head)) return stack;
  return stack ? `${head}\n${stack}` : head;
}

function messageOf(value: unknown): unknown {
  if (typeof value === "string") return value;
  return value instanceof Error ? value.message : isRecord(value) ? value.message : undefined;
}

/**
 * What was thrown, as an error boundary received it. The framework wraps a
 * thrown non-error (the host answers failures as plain texts) in an Error
 * whose cause is the thrown value; that value is what the user should read.
 */
export function thrownValue(error: unknown): unknown {
  if (!(error instanceof Error) || error.name !== "Error" || error.cause === undefined) return error;
  const cause = error.cause;
  const wrapped = typeof cause === "string" ? error.message === cause : error.message === "Unknown error";
  return wrapped && !(cause instanceof Error) ? cause : error;
}

export function formatError(error: unknown, translate: Translator): string {
  const t = (key: string, params?: Record_) => translate(key, params) ?? key;
  const one = (value: unknown): string => {
    if (isRecord(value) && typeof value.name === "string" && isRecord(value.data) && !(value instanceof Error))
      return `${value.name}\n${typedText(value.name, value.data, t)}`;
    if (value instanceof Error) return errorText(value);
    if (typeof value === "string") return value;
    return safeJson(value, t);
  };
  if (error === undefined || error === null) return t("error.chain.unknown");

  const parts = [one(error)];
  const visited = new Set<unknown>([error]);
  let parent: unknown = error;
  let cause = error instanceof Error ? error.cause : undefined;
  while (cause !== undefined && cause !== null && !visited.has(cause)) {
    visited.add(cause);
    const message = messageOf(cause);
    if (message === undefined || message !== messageOf(parent))
      parts.push(`\n${RULE}\n${t("error.chain.causedBy")}\n${one(cause)}`);
    parent = cause;
    cause = cause instanceof Error ? cause.cause : isRecord(cause) ? cause.cause : undefined;
  }
  return parts.join("\n");
}
