#pragma once
// The dialog plugin: folder and file pickers, the save picker, messages and
// yes/no questions. Every dialog answers through its "response" signal, so
// the main loop keeps running while it is open (the close fallback included).
#include "platform/command_registry.hpp"
#include "platform/plugin.hpp"
#include "platform/record.hpp"

namespace halvi::plugins {

struct OpenDialogOptions {
  bool directory = false;
  bool multiple = false;
  std::string title;
};
HALVI_RECORD(OpenDialogOptions, Defaults, field("directory", &OpenDialogOptions::directory),
             field("multiple", &OpenDialogOptions::multiple), field("title", &OpenDialogOptions::title))

struct SaveDialogOptions {
  std::string title;
  std::optional<std::string> default_path;
};
HALVI_RECORD(SaveDialogOptions, Defaults, field("title", &SaveDialogOptions::title),
             field("defaultPath", &SaveDialogOptions::default_path))

// What `open` answers: the chosen path, the chosen paths when several may be
// chosen, or null when cancelled.
struct OpenDialogAnswer {
  Json value = nullptr;
};
inline void to_json(Json& j, const OpenDialogAnswer& a) { j = a.value; }

enum class MessageKind { Info, Warning, Error };
HALVI_ENUM(MessageKind, {MessageKind::Info, "info"}, {MessageKind::Warning, "warning"}, {MessageKind::Error, "error"})

class DialogPlugin : public ShellPlugin {
 public:
  std::string name() const override { return "dialog"; }
  static void register_commands(ipc::CommandRegistry& reg);
};

}  // namespace halvi::plugins

HALVI_ENUM_TS(halvi::plugins::MessageKind, "MessageKind")
template <>
struct halvi::ipc::TsType<halvi::plugins::OpenDialogAnswer> {
  static std::string name() { return "OpenDialogAnswer"; }
  static std::string declaration() { return "string | (string)[] | null"; }
};
