// Page side of the notification plugin. Clicks come back as one event for
// all notifications; the page routes them by the id it chose.
import { pluginCommands, type NotificationOptions as HostNotificationOptions, type PermissionState } from "../bindings";
import { listen } from "../ipc";

const notification = pluginCommands.notification;

export const CLICK_EVENT = "notification://clicked";

export type { PermissionState };

export function isPermissionGranted(): Promise<boolean | null> {
  return notification.isPermissionGranted();
}

export function requestPermission(): Promise<PermissionState> {
  return notification.requestPermission();
}

/** The host's options without the id, which this module chooses. */
export type NotificationOptions = Omit<HostNotificationOptions, "id">;

let nextId = 1;
const clickHandlers = new Map<number, () => void>();
let subscribed: Promise<unknown> | undefined;

function subscribe(): Promise<unknown> {
  subscribed ??= listen<{ id: number }>(CLICK_EVENT, (payload) => {
    const handler = clickHandlers.get(payload?.id);
    if (!handler) return;
    clickHandlers.delete(payload.id);
    handler();
  }).catch((err) => {
    subscribed = undefined;
    throw err;
  });
  return subscribed;
}

/** Shows a notification; `onClick` runs once if the user clicks it. */
export async function showNotification(options: NotificationOptions, onClick: () => void): Promise<number> {
  const id = nextId++;
  // A missing click subscription must not stop the notification itself.
  await subscribe().catch(() => {});
  clickHandlers.set(id, onClick);
  try {
    await notification.notify({ id, ...options });
  } catch (err) {
    clickHandlers.delete(id);
    throw err;
  }
  return id;
}

export async function closeNotification(id: number): Promise<void> {
  await notification.removeActive([{ id }]);
}

/** Forgets the click subscription; for tests that install a new host. */
export function resetNotifications(): void {
  clickHandlers.clear();
  subscribed = undefined;
}
