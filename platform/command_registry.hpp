#pragma once
// One declarative table of IPC commands and typed events. The dispatcher and
// the TypeScript bindings generator both read it.
#include <fmt/format.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/app.hpp"
#include "platform/json.hpp"
#include "platform/plugin_name.hpp"
#include "platform/ts_type.hpp"

namespace halvi {
class ShellPlugin;
}

namespace halvi::ipc {

// One call from a page. `reply` is called exactly once, on the main thread,
// unless `reply_anywhere` says it hops there itself.
struct Invoke {
  std::string command;
  Json args = Json::object();
  std::string window;
  std::function<void(Result<Json>)> reply;
  // Sends a value to a page channel of the calling window (from any thread).
  std::function<void(std::uint64_t channel, Json value)> channel_send;
  // A "plugin:NAME|CMD" call: the plugin it reached and its granted scopes.
  ShellPlugin* plugin = nullptr;
  std::vector<std::string> scope{};         // the command's own scope entries
  std::vector<std::string> plugin_scope{};  // the plugin-wide scope
  // An async command then answers from the run time, so the reply's text is
  // made there and not on the main thread.
  bool reply_anywhere = false;
};

class CallContext {
 public:
  CallContext(App& app, std::string command, std::string window, std::function<void(std::uint64_t, Json)> channel_send)
      : app(app), command(std::move(command)), window(std::move(window)), channel_send(std::move(channel_send)) {}

  App& app;
  std::string command;
  std::string window;
  std::function<void(std::uint64_t, Json)> channel_send;
  ShellPlugin* plugin = nullptr;
  std::vector<std::string> scope;
  std::vector<std::string> plugin_scope;

  // The plugin a "plugin:NAME|CMD" call reached, as its own type.
  template <class P>
  Result<P*> plugin_as() const {
    if (auto* p = dynamic_cast<P*>(plugin)) return p;
    return fail("Command " + command + " is not available in this program");
  }

  // A host-supplied state; its absence is the bridge's state-not-managed error.
  template <class T>
  Result<std::shared_ptr<T>> state(std::string_view key) const {
    if (auto s = app.try_state<T>()) return s;
    return fail(fmt::format(
        "state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command", key,
        command));
  }
};

// A page-created channel that streams typed values in order.
template <class T>
class Channel {
 public:
  Channel() = default;
  Channel(std::uint64_t id, std::function<void(std::uint64_t, Json)> send) : id_(id), send_(std::move(send)) {}
  void send(const T& value) const {
    if (send_) send_(id_, Json(value));
  }
  std::uint64_t id() const { return id_; }

 private:
  std::uint64_t id_ = 0;
  std::function<void(std::uint64_t, Json)> send_;
};

template <class T>
struct TsType<Channel<T>> {
  static std::string name() { return "Channel<" + TsType<T>::name() + ">"; }
};

std::string snake_to_camel(std::string_view snake);

template <class T>
Json to_wire(const T& value) {
  return Json(value);
}

// A body's result as the bridge answers it.
template <class T>
Result<Json> wire_result(Result<T>&& r) {
  if (!r) return fail(std::move(r).error());
  if constexpr (std::is_void_v<T>)
    return Json(nullptr);
  else
    return to_wire(*r);
}

// The answer of a command that replies later (a dialog's response, a
// toolkit callback): on the main thread; only the first call counts.
template <class T>
class Reply {
 public:
  using value_type = T;
  explicit Reply(std::function<void(Result<Json>)> send)
      : state_(std::make_shared<State>(State{std::move(send), false})) {}
  void operator()(Result<T> r) const {
    if (std::exchange(state_->done, true)) return;
    state_->send(wire_result(std::move(r)));
  }

 private:
  struct State {
    std::function<void(Result<Json>)> send;
    bool done;
  };
  std::shared_ptr<State> state_;
};

// Reads one argument out of the call's own argument object, which it may
// take apart; the page serialises a channel as {"__channel__": id}.
template <class T>
struct ArgReader {
  static T read(Json& j, CallContext&) { return j.get<T>(); }
};
// A text is moved out, not copied: an image's base64 runs to megabytes.
template <>
struct ArgReader<std::string> {
  static std::string read(Json& j, CallContext&) {
    if (auto* s = j.get_ptr<std::string*>()) return std::move(*s);
    return j.get<std::string>();
  }
};
// A JSON argument is moved out too: a store's whole value is one.
template <>
struct ArgReader<Json> {
  static Json read(Json& j, CallContext&) { return std::move(j); }
};
template <>
struct ArgReader<std::optional<Json>> {
  static std::optional<Json> read(Json& j, CallContext&) { return std::optional<Json>(std::move(j)); }
};
template <class T>
struct ArgReader<Channel<T>> {
  static Channel<T> read(Json& j, CallContext& ctx) {
    if (!j.is_object() || !j.contains("__channel__") || !j["__channel__"].is_number_unsigned())
      throw std::invalid_argument("expected a channel");
    return Channel<T>(j["__channel__"].get<std::uint64_t>(), ctx.channel_send);
  }
};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
struct result_value;
template <class T>
struct result_value<Result<T>> {
  using type = T;
};
template <class T>
struct result_value<asio::awaitable<Result<T>>> {
  using type = T;
};

template <class T>
struct reply_value;
template <class T>
struct reply_value<Reply<T>> {
  using type = T;
};
template <class Tuple>
struct tuple_tail;
template <class H, class... T>
struct tuple_tail<std::tuple<H, T...>> {
  using type = std::tuple<T...>;
};

template <class F>
struct body_traits : body_traits<decltype(&F::operator())> {};
template <class C, class R, class... A>
struct body_traits<R (C::*)(CallContext&, A...) const> {
  using ret = R;
  using args = std::tuple<std::decay_t<A>...>;
  static constexpr size_t arity = sizeof...(A);
};
template <class R, class... A>
struct body_traits<R (*)(CallContext&, A...)> {
  using ret = R;
  using args = std::tuple<std::decay_t<A>...>;
  static constexpr size_t arity = sizeof...(A);
};

struct ArgInfo {
  std::string name;  // camelCase, as on the wire
  std::string ts;
  bool optional;
};

struct CommandInfo {
  std::string name;
  bool async = false;
  std::vector<ArgInfo> args;
  std::string result_ts;
};

struct EventInfo {
  std::string name;
  std::string payload_ts;
};

class CommandRegistry {
 public:
  using Handler = std::function<void(App&, Invoke&&)>;

  // A command that runs on the main thread: body(CallContext&, Args...) -> Result<R>.
  template <class F>
  void sync(std::string name, std::vector<std::string> arg_names, F body) {
    add<F, Kind::Sync>(std::move(name), std::move(arg_names), std::move(body));
  }
  // A command that runs on the run time: body(CallContext&, Args...) -> awaitable<Result<R>>.
  template <class F>
  void async(std::string name, std::vector<std::string> arg_names, F body) {
    add<F, Kind::Async>(std::move(name), std::move(arg_names), std::move(body));
  }
  // A command that starts on the main thread and answers later through its
  // Reply: body(CallContext&, Reply<R>, Args...) -> void.
  template <class F>
  void deferred(std::string name, std::vector<std::string> arg_names, F body) {
    add<F, Kind::Deferred>(std::move(name), std::move(arg_names), std::move(body));
  }

  // Typed events; a second event under one name is refused.
  template <class T>
  Result<void> event(const std::string& name) {
    for (auto& e : events_)
      if (e.name == name) return fail("Another event with name " + name + " is already registered!");
    events_.push_back({name, TsType<T>::name()});
    note_type<T>();
    return {};
  }

  // Declares a type the generator must emit (nested records).
  template <class T>
  void declare() {
    note_type<T>();
  }

  // A text the page takes from its bindings (`export const NAME = "..."`), so
  // a name both sides use is spelled on the host only.
  void constant(std::string name, std::string value) { constants_.emplace_back(std::move(name), std::move(value)); }

  // Routes one call. Answers false, touching nothing, for an unknown name.
  bool dispatch(App& app, Invoke&& call) const;

  bool contains(const std::string& name) const { return handlers_.count(name) != 0; }
  const std::vector<CommandInfo>& commands() const { return commands_; }
  const std::vector<EventInfo>& events() const { return events_; }
  const std::vector<std::pair<std::string, std::string>>& types() const { return types_; }

  // The page's typed bindings (web/shell/bindings.ts).
  std::string bindings_ts() const;

 private:
  enum class Kind { Sync, Async, Deferred };

  // Argument tuple and result value of a body of each kind.
  template <class F, Kind K>
  struct shape {
    using args = typename body_traits<F>::args;
    using value = typename result_value<typename body_traits<F>::ret>::type;
  };
  template <class F>
  struct shape<F, Kind::Deferred> {
    using args = typename tuple_tail<typename body_traits<F>::args>::type;
    using value = typename reply_value<std::tuple_element_t<0, typename body_traits<F>::args>>::type;
  };

  template <class T>
  void note_type() {
    if constexpr (has_declaration<T>::value) {
      std::string n = TsType<T>::name();
      for (auto& t : types_)
        if (t.first == n) return;
      types_.emplace_back(n, TsType<T>::declaration());
    }
  }

  template <class... A>
  void note_types(std::tuple<A...>*) {
    (note_type_deep<A>(), ...);
  }
  template <class T>
  struct inner {
    using type = T;
  };
  template <class T>
  struct inner<std::optional<T>> {
    using type = T;
  };
  template <class T>
  struct inner<Channel<T>> {
    using type = T;
  };
  template <class T>
  struct inner<std::vector<T>> {
    using type = T;
  };
  template <class T>
  void note_type_deep() {
    using I = typename inner<T>::type;
    if constexpr (std::is_same_v<I, T>)
      note_type<T>();
    else
      note_type_deep<I>();
  }

  template <class Tuple, size_t... I>
  static Result<Tuple> decode(Json& args, CallContext& ctx, const std::vector<std::string>& names,
                              std::index_sequence<I...>) {
    Tuple out;
    std::string error;
    [[maybe_unused]] auto one = [&](auto& slot, const std::string& key) {
      if (!error.empty()) return;
      using A = std::decay_t<decltype(slot)>;
      Json* value = nullptr;
      if (args.is_object()) {
        auto it = args.find(key);
        if (it != args.end()) value = &*it;
      }
      if (!value || value->is_null()) {
        if constexpr (is_optional<A>::value) return;
        if (!value) {
          error = fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key,
                              ctx.command, ctx.command, key);
          return;
        }
      }
      try {
        slot = ArgReader<A>::read(*value, ctx);
      } catch (const std::exception& e) {
        error = fmt::format("invalid args `{}` for command `{}`: {}", key, ctx.command, e.what());
      }
    };
    (one(std::get<I>(out), names[I]), ...);
    if (!error.empty()) return fail(error);
    return out;
  }

  template <class F, Kind K>
  void add(std::string name, std::vector<std::string> arg_names, F body) {
    using Args = typename shape<F, K>::args;
    using R = typename shape<F, K>::value;
    constexpr size_t ARITY = std::tuple_size_v<Args>;
    if (arg_names.size() != ARITY) throw std::logic_error("argument names do not match body: " + name);
    std::vector<std::string> wire;
    for (auto& n : arg_names) wire.push_back(snake_to_camel(n));

    CommandInfo info{name, K == Kind::Async, {}, TsType<R>::name()};
    fill_args(info, wire, static_cast<Args*>(nullptr));
    note_types(static_cast<Args*>(nullptr));
    note_type_deep<R>();
    commands_.push_back(std::move(info));

    handlers_[name] = [name, wire, body = std::move(body)](App& app, Invoke&& call) {
      auto ctx = std::make_shared<CallContext>(app, name, call.window, call.channel_send);
      ctx->plugin = call.plugin;
      ctx->scope = std::move(call.scope);
      ctx->plugin_scope = std::move(call.plugin_scope);
      auto args = decode<Args>(call.args, *ctx, wire, std::make_index_sequence<ARITY>{});
      if (!args) {
        call.reply(fail(args.error()));
        return;
      }
      if constexpr (K == Kind::Sync) {
        // A body that throws must not unwind through the toolkit's loop.
        Result<Json> out = fail("command failed");
        try {
          out = wire_result(std::apply([&](auto&&... a) { return body(*ctx, std::move(a)...); }, std::move(*args)));
        } catch (const std::exception& e) {
          out = fail(e.what());
        } catch (...) {
        }
        call.reply(std::move(out));
      } else if constexpr (K == Kind::Deferred) {
        Reply<R> reply(std::move(call.reply));
        try {
          std::apply([&](auto&&... a) { body(*ctx, reply, std::move(a)...); }, std::move(*args));
        } catch (const std::exception& e) {
          reply(fail(e.what()));
        } catch (...) {
          reply(fail("command failed"));
        }
      } else {
        auto reply = std::move(call.reply);
        auto task = [](std::shared_ptr<CallContext> ctx, Args args, F body, std::function<void(Result<Json>)> reply,
                       bool reply_anywhere) -> asio::awaitable<void> {
          Result<Json> out = fail("command failed");
          try {
            auto result =
                co_await std::apply([&](auto&&... a) { return body(*ctx, std::move(a)...); }, std::move(args));
            out = wire_result(std::move(result));
          } catch (const std::exception& e) {
            out = fail(e.what());
          } catch (...) {
          }
          if (reply_anywhere) {
            reply(std::move(out));
            co_return;
          }
          ctx->app.runtime().post_main(
              [reply = std::move(reply), out = std::move(out)]() mutable { reply(std::move(out)); });
        };
        app.runtime().spawn(task(ctx, std::move(*args), body, std::move(reply), call.reply_anywhere),
                            "command " + name);
      }
    };
  }

  template <class... A>
  static void fill_args(CommandInfo& info, const std::vector<std::string>& wire, std::tuple<A...>*) {
    size_t i = 0;
    ((info.args.push_back({wire[i], TsType<A>::name(), is_optional<A>::value}), ++i), ...);
  }

  std::vector<CommandInfo> commands_;
  std::vector<EventInfo> events_;
  std::vector<std::pair<std::string, std::string>> types_;
  std::vector<std::pair<std::string, std::string>> constants_;
  std::map<std::string, Handler> handlers_;
};

}  // namespace halvi::ipc
