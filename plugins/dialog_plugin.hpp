#pragma once
// The dialog plugin: folder and file pickers, the save picker, messages and
// yes/no questions. Every dialog answers through its "response" signal, so
// the main loop keeps running while it is open (the close fallback included).
#include "platform/command_registry.hpp"
#include "platform/plugin.hpp"

namespace halvi::plugins {

struct OpenDialogOptions {
  bool directory = false;
  bool multiple = false;
  std::string title;
};
struct SaveDialogOptions {
  std::string title;
  std::optional<std::string> default_path;
};
void to_json(Json& j, const OpenDialogOptions& o);
void from_json(const Json& j, OpenDialogOptions& o);
void to_json(Json& j, const SaveDialogOptions& o);
void from_json(const Json& j, SaveDialogOptions& o);

enum class MessageKind { info, warning, error };
HALVI_ENUM(MessageKind, {MessageKind::info, "info"}, {MessageKind::warning, "warning"}, {MessageKind::error, "error"})

class DialogPlugin : public ShellPlugin {
 public:
  std::string name() const override { return "dialog"; }
  static void register_commands(ipc::CommandRegistry& reg);
};

}  // namespace halvi::plugins

HALVI_TS_RECORD(halvi::plugins::OpenDialogOptions, "{ directory: boolean; multiple: boolean; title: string }")
HALVI_TS_RECORD(halvi::plugins::SaveDialogOptions, "{ title: string; defaultPath: string | null }")
HALVI_ENUM_TS(halvi::plugins::MessageKind, "MessageKind")
