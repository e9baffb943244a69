/*
 * Serves response bodies to the page from a small HTTP server on a thread of its own. The first
 * url_of call starts that thread and waits until it listens or fails. A request is checked, paused
 * and filed under a number while its chunk is read; the chunk comes back through the gate to the
 * carrier's thread, which finds the message by that number and resumes it. Shutdown closes the
 * gate first, then ends the loop, drains what is queued and joins the thread.
 */
#include "gtk/body_carrier.hpp"

#include <libsoup/soup.h>

#include <algorithm>
#include <cstdint>
#include <future>
#include <map>
#include <thread>

#include "gtk/gobject_ptr.hpp"
#include "gtk/ipc_bridge.hpp"
#include "platform/log.hpp"

namespace halvi::gtk {

namespace {

constexpr std::string_view BODY_PREFIX = "/body/";

void respond(SoupServerMessage* msg, unsigned status, std::string text, const char* type) {
  soup_server_message_set_status(msg, status, nullptr);
  soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Content-Type", type);
  // An empty text leaves the body empty but keeps the status and the content type.
  if (text.empty()) return;
  g_autoptr(GBytes) bytes = bytes_taking(std::move(text));
  soup_message_body_append_bytes(soup_server_message_get_response_body(msg), bytes);
}

}  // namespace

// Everything but `gate` lives on the carrier's thread.
struct BodyCarrier::Server {
  // How other threads hand work to the carrier's thread; closed when the
  // carrier stops, after which nothing more is handed over.
  struct Gate {
    std::mutex mutex;
    bool open = true;
    GMainContext* context = g_main_context_new();
    ~Gate() { g_main_context_unref(context); }
    // Queues work for the carrier's thread, from any thread. The check and the attach share one
    // lock, so once the destructor has closed the gate no caller can still be about to queue
    // something.
    void post(std::function<void()> work) {
      std::lock_guard lock(mutex);
      if (!open) return;
      GSource* source = g_idle_source_new();
      // The function lives on the heap until its source is destroyed, so it is freed even if it
      // never ran.
      g_source_set_callback(
          source,
          [](gpointer p) {
            (*static_cast<std::function<void()>*>(p))();
            return G_SOURCE_REMOVE;
          },
          new std::function<void()>(std::move(work)),
          [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
      g_source_attach(source, context);
      g_source_unref(source);
    }
  };

  SchemeBodies& bodies;
  std::vector<std::string> origins;
  // Shared with the read callbacks, which may outlive the server: a late one then finds a closed
  // gate instead of freed memory.
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  std::string host;  // the Host a request must name: "127.0.0.1:<port>"
  // Set before start returns, so the destructor can hand it to the quit source.
  GMainLoop* loop = nullptr;
  bool serving = true;
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, GObjectPtr<SoupServerMessage>> waiting;  // paused for their chunk
  std::thread thread;

  Server(SchemeBodies& bodies, std::vector<std::string> origins) : bodies(bodies), origins(std::move(origins)) {}

  ~Server() {
    // After a failed start the thread is already joined and there is no loop to quit.
    if (!thread.joinable()) return;
    {
      std::lock_guard lock(gate->mutex);
      // Closed before the quit is queued: whatever got in earlier is run or drained by the thread
      // before the join returns, while the server still exists.
      gate->open = false;
    }
    // A source, not a direct quit: the loop may not be running yet.
    GSource* quit = g_idle_source_new();
    g_source_set_callback(
        quit, [](gpointer loop) { return g_main_loop_quit(static_cast<GMainLoop*>(loop)), G_SOURCE_REMOVE; }, loop,
        nullptr);
    g_source_attach(quit, gate->context);
    g_source_unref(quit);
    thread.join();
  }

  static Result<std::unique_ptr<Server>> start(SchemeBodies& bodies, std::vector<std::string> origins) {
    auto server = std::make_unique<Server>(bodies, std::move(origins));
    std::promise<Result<void>> listening;
    auto listened = listening.get_future();
    server->thread = std::thread([s = server.get(), &listening] { s->run(listening); });
    // Blocks until run reports. On success host and loop are set by then, and other threads may
    // read them.
    auto started = listened.get();
    if (!started) {
      server->thread.join();
      return fail(started.error());
    }
    return server;
  }

  void run(std::promise<Result<void>>& listening) {
    // Sockets and sources attach to the thread's default context, so this must come before the
    // server listens; otherwise its events would not arrive in this loop.
    g_main_context_push_thread_default(gate->context);
    GObjectPtr<SoupServer> server(soup_server_new(nullptr, nullptr));
    soup_server_add_handler(
        server.get(), BODY_PREFIX.data(),
        [](SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer self) {
          static_cast<Server*>(self)->handle(msg, path);
        },
        this, nullptr);
    GError* error = nullptr;
    if (!soup_server_listen_local(server.get(), 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &error)) {
      std::string cause = error ? error->message : "unknown error";
      g_clear_error(&error);
      g_main_context_pop_thread_default(gate->context);
      listening.set_value(fail("the body carrier cannot listen: " + cause));
      return;
    }
    GSList* uris = soup_server_get_uris(server.get());
    int port = uris ? g_uri_get_port(static_cast<GUri*>(uris->data)) : -1;
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    host = "127.0.0.1:" + std::to_string(port);
    loop = g_main_loop_new(gate->context, FALSE);
    listening.set_value({});
    g_main_loop_run(loop);
    // Answers still queued find nobody to answer.
    serving = false;
    soup_server_disconnect(server.get());
    while (g_main_context_iteration(gate->context, FALSE)) {
    }
    // The held messages are let go here, before the server and on the thread that used them.
    waiting.clear();
    server.reset();
    g_main_loop_unref(loop);
    g_main_context_pop_thread_default(gate->context);
  }

  void handle(SoupServerMessage* msg, const char* path) {
    SoupMessageHeaders* request = soup_server_message_get_request_headers(msg);
    const char* origin = soup_message_headers_get_one(request, "Origin");
    const char* named = soup_message_headers_get_one(request, "Host");
    // A request without an Origin is a navigation, an element's load or
    // another program: none of them is the page reading its body.
    if (!origin || !named || named != host || std::find(origins.begin(), origins.end(), origin) == origins.end()) {
      respond(msg, 403, "", "text/plain");
      return;
    }
    SoupMessageHeaders* response = soup_server_message_get_response_headers(msg);
    // Set before the checks below, so the page can read their error answers too; the 403 above
    // goes out without it.
    soup_message_headers_append(response, "Access-Control-Allow-Origin", origin);
    soup_message_headers_append(response, "Vary", "Origin");
    soup_message_headers_append(response, "Cache-Control", "no-store");
    if (std::string_view(soup_server_message_get_method(msg)) != "GET") {
      respond(msg, 405, IpcBridge::encode(fail("IPC call refused: malformed message")), "application/json");
      return;
    }
    // A number instead of a pointer: a chunk that comes after its message is gone finds no entry
    // and is dropped.
    std::uint64_t id = next_id++;
    std::string token(std::string_view(path).substr(BODY_PREFIX.size()));
    // The chunk may arrive from another thread at once, yet its answer cannot overtake this
    // method: it is queued for this same thread, which first returns from here with the message
    // paused and filed.
    bool known = bodies.read_by_token(token, [gate = gate, self = this, id](SchemeBodies::Chunk chunk) {
      // `self` is used only on the carrier's thread, while it serves.
      gate->post([self, id, chunk = std::move(chunk)]() mutable {
        if (self->serving) self->answer(id, std::move(chunk));
      });
    });
    if (!known) {
      respond(msg, 404, IpcBridge::encode(fail("IPC call refused: no such body")), "application/json");
      return;
    }
    // Without the pause the response would go out, empty, as soon as the handler returns.
    soup_server_message_pause(msg);
    waiting.emplace(id, GObjectPtr<SoupServerMessage>::ref(msg));
    // A page that goes away before its chunk comes is answered no more.
    struct Finished {
      Server* self;
      std::uint64_t id;
    };
    // This also fires after an ordinary answer; the entry is gone by then and the erase does
    // nothing.
    g_signal_connect_data(
        msg, "finished", G_CALLBACK(+[](SoupServerMessage*, gpointer p) {
          auto* f = static_cast<Finished*>(p);
          f->self->waiting.erase(f->id);
        }),
        new Finished{this, id}, [](gpointer p, GClosure*) { delete static_cast<Finished*>(p); }, GConnectFlags(0));
  }

  void answer(std::uint64_t id, SchemeBodies::Chunk chunk) {
    auto it = waiting.find(id);
    if (it == waiting.end()) return;
    // The reference moves out of the map, which keeps the message alive until it is resumed below.
    GObjectPtr<SoupServerMessage> msg = std::move(it->second);
    waiting.erase(it);
    // Three outcomes: an error gives 502 with its text, no value gives 204 for the end, and a
    // value gives 200. A chunk of zero bytes is still a value, so it gives 200 and does not end
    // the body.
    if (!chunk)
      respond(msg.get(), 502, IpcBridge::encode(fail(chunk.error())), "application/json");
    else if (!*chunk)
      soup_server_message_set_status(msg.get(), 204, nullptr);
    else
      respond(msg.get(), 200, std::move(**chunk), "application/octet-stream");
    soup_server_message_unpause(msg.get());
  }
};

BodyCarrier::BodyCarrier(SchemeBodies& bodies, std::vector<std::string> origins)
    : bodies_(bodies), origins_(std::move(origins)) {}

// Defined here because the header only declares Server, and deleting it needs the full type.
BodyCarrier::~BodyCarrier() = default;

std::string BodyCarrier::url_of(const std::string& token) {
  std::lock_guard lock(mutex_);
  if (!tried_) {
    tried_ = true;
    auto server = Server::start(bodies_, origins_);
    if (server)
      server_ = std::move(*server);
    else
      log::warn("halvi_lib::http", "Response bodies go through the IPC scheme", {{"cause", server.error()}});
  }
  return server_ ? "http://" + server_->host + std::string(BODY_PREFIX) + token : SchemeBodies::url_of(token);
}

}  // namespace halvi::gtk
