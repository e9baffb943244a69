// The analytics lifecycle: nothing is collected.
export function AnalyticsLifecycle(): null {
  return null;
}
