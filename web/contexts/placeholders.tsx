// The application and per-directory contexts of subsystems that are not built
// yet: each holds its place in the stack with an empty value.
import { createSignal, type Accessor } from "solid-js";
import { createSimpleContext } from "../kit/context";

const empty = (name: string) => createSimpleContext({ name, init: () => ({}) });

const permission = empty("Permission");
export const PermissionProvider = permission.provider;
export const usePermission = permission.use;

const notification = empty("Notification");
export const NotificationProvider = notification.provider;
export const useNotification = notification.use;

const models = empty("Models");
export const ModelsProvider = models.provider;
export const useModels = models.use;

export interface ModelRef {
  providerID: string;
  modelID: string;
}

// The directory's current model; the directory route's model restorer sets it.
const local = createSimpleContext({
  name: "Local",
  init: () => {
    const [current, setCurrent] = createSignal<ModelRef>();
    return {
      model: { current: current as Accessor<ModelRef | undefined>, set: (model: ModelRef) => setCurrent(model) },
    };
  },
});
export const LocalProvider = local.provider;
export const useLocal = local.use;

const terminal = empty("Terminal");
export const TerminalProvider = terminal.provider;
export const useTerminal = terminal.use;

const file = empty("File");
export const FileProvider = file.provider;
export const useFile = file.use;

const collaboration = empty("Collaboration");
export const CollaborationProvider = collaboration.provider;
export const useCollaboration = collaboration.use;

const comments = empty("Comments");
export const CommentsProvider = comments.provider;
export const useComments = comments.use;
