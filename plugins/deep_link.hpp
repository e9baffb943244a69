#pragma once
// Deep links of the registered schemes: picked out of the first start's own
// arguments and of every later launch (handed over by the single-instance
// facility), kept as the current links and announced to the page with
// "deep-link://new-url".
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "gtk/application.hpp"
#include "platform/command_registry.hpp"
#include "platform/plugin.hpp"

namespace halvi::plugins {

inline constexpr const char* NEW_URL_EVENT = "deep-link://new-url";

// The arguments that are links of one of the schemes (argv[0] excluded).
std::vector<std::string> deep_links_in(const std::vector<std::string>& args, const std::vector<std::string>& schemes);

// The handler entry that makes the desktop start `exe` for the schemes.
std::string handler_desktop_entry(const std::string& product, const std::filesystem::path& exe,
                                  const std::vector<std::string>& schemes);

class DeepLinkState {
 public:
  explicit DeepLinkState(std::vector<std::string> schemes) : schemes_(std::move(schemes)) {}
  const std::vector<std::string>& schemes() const { return schemes_; }

  // Links of the first launch are only kept: the page asks for them once it
  // runs. Later ones are announced too.
  enum class Arrival { AtStart, Later };
  // Takes the links among a launch's arguments; announces a non-empty batch
  // that arrives later.
  void receive(App& app, const std::vector<std::string>& args, Arrival arrival = Arrival::Later);
  std::optional<std::vector<std::string>> current() const;

  // Makes the installed launcher "<identifier>.desktop" the default for each
  // scheme and removes a handler entry of ours; without a launcher, writes
  // that entry under applications/ in `data_home` and makes it the default.
  // Failures are the caller's to ignore.
  Result<void> register_with_desktop(const std::filesystem::path& data_home, const std::string& product,
                                     const std::string& identifier, const std::filesystem::path& exe) const;

 private:
  std::vector<std::string> schemes_;
  mutable std::mutex mutex_;
  std::optional<std::vector<std::string>> current_;
};

class DeepLinkPlugin : public ShellPlugin {
 public:
  explicit DeepLinkPlugin(gtk::Application& application) : application_(application) {}
  std::string name() const override { return "deep-link"; }
  Result<void> initialize(App& app) override;
  static void register_commands(ipc::CommandRegistry& reg);

 private:
  gtk::Application& application_;
  std::shared_ptr<DeepLinkState> state_;
};

// The single-instance callback's first step: a second launch's arguments.
void deliver_second_launch(App& app, const std::vector<std::string>& args);
// Registers the schemes with the desktop (run by the plugin as it starts);
// failures are ignored.
void register_deep_link_schemes(App& app, const std::string& product);

}  // namespace halvi::plugins
