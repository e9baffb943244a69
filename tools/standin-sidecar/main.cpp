// A stand-in for the agent server. It honours the sidecar's contract (command
// line, credentials, output lines, health check, event stream, stop) so the
// host and the page can be tested and shown without the real agent. Its test
// knobs come from its environment (STANDIN_*, see below).
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api.hpp"

namespace fs = std::filesystem;

namespace {

// Knobs:
//   STANDIN_EXIT_CODE=n        exit with n at once
//   STANDIN_HEALTH=ok|204|401|500|hang
//   STANDIN_HEALTH_HOLD=path   health checks wait (at most 60 s) until this
//                              file exists
//   STANDIN_BIND_HOLD=path     wait (at most 60 s) until this file exists
//                              before taking the port: a sidecar slow to bind
//   STANDIN_IGNORE_SIGTERM=1   keep running after SIGTERM
//   STANDIN_BAD_UTF8=1         print a line with invalid UTF-8 on both outputs
//   STANDIN_LONG_LINE=n        print one line of n bytes
//   STANDIN_MIGRATION=auto|always|never|garbage|stderr|no-done|late
//                              (late: no-done, then one more progress line
//                              1.5 s after it listens)
//   STANDIN_MIGRATION_STEP_MS=n   pause between progress lines (default 20)
//   STANDIN_MIGRATION_HOLD=path   before the database appears, wait (at most
//                              60 s) until this file exists
//   STANDIN_DB=path            the database file (default $XDG_DATA_HOME/halvi/halvi.db)
//   STANDIN_HEARTBEAT_MS=n     event-stream heartbeat (default and most 10000)
//   STANDIN_VERSION=v          the version it reports
//   STANDIN_PARENT_WATCH=off   do not stop when the desktop host is gone
//   STANDIN_SIGNAL_FILE=path   append "<signal> host" (sent by the desktop
//                              host) or "<signal> <pid>" for each stop signal
std::string knob(const char* name, std::string fallback = "") {
  const char* v = std::getenv(name);
  return v ? std::string(v) : fallback;
}

long knob_number(const char* name, long fallback) {
  auto v = knob(name);
  if (v.empty()) return fallback;
  char* end = nullptr;
  long n = std::strtol(v.c_str(), &end, 10);
  return (end && *end == '\0') ? n : fallback;
}

std::mutex OUT_MUTEX;

// One log line, level word first, flushed at once (the host reads a pipe).
void log_line(FILE* stream, const std::string& text) {
  std::lock_guard lock(OUT_MUTEX);
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}
void info(const std::string& text) { log_line(stdout, "INFO " + text); }
void error(const std::string& text) { log_line(stderr, "ERROR " + text); }

std::string version() { return knob("STANDIN_VERSION", STANDIN_VERSION); }

struct Args {
  std::string hostname = "127.0.0.1";
  int port = 0;
};

bool parse_args(int argc, char** argv, Args& args) {
  bool serve = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string v;
    if (a == "serve")
      serve = true;
    else if (a == "--print-logs")
      continue;
    else if (a == "--log-level" && value(v))
      continue;
    else if (a == "--hostname" && value(v))
      args.hostname = v;
    else if (a == "--port" && value(v)) {
      char* end = nullptr;
      long p = std::strtol(v.c_str(), &end, 10);
      if (!end || *end || p < 0 || p > 65535) {
        error("invalid port " + v);
        return false;
      }
      args.port = static_cast<int>(p);
    } else {
      error("unknown argument " + a);
      return false;
    }
  }
  if (!serve) error("usage: halvi-cli [--print-logs] [--log-level LEVEL] serve --hostname HOST --port PORT");
  return serve;
}

fs::path database_path() {
  if (auto db = knob("STANDIN_DB"); !db.empty()) return db;
  if (auto data = knob("XDG_DATA_HOME"); !data.empty()) return fs::path(data) / "halvi" / "halvi.db";
  return fs::path(knob("HOME", "/tmp")) / ".local/share/halvi/halvi.db";
}

void migrate() {
  const auto mode = knob("STANDIN_MIGRATION", "auto");
  const fs::path db = database_path();
  std::error_code ec;
  const bool first_start = !fs::exists(db, ec);
  if (mode == "never" || (mode == "auto" && !first_start)) return;
  const auto step = std::chrono::milliseconds(knob_number("STANDIN_MIGRATION_STEP_MS", 20));
  FILE* stream = mode == "stderr" ? stderr : stdout;
  auto progress = [&](const std::string& rest) {
    log_line(stream, "sqlite-migration:" + rest);
    std::this_thread::sleep_for(step);
  };
  if (mode == "garbage") {
    for (const char* rest : {"abc", "256", "-1", " 42 ", "DONE", ""}) progress(rest);
  } else {
    for (int v = 0; v <= 100; v += 25) progress(std::to_string(v));
  }
  // Lets a test see the database wait however late its page comes in.
  if (auto hold = knob("STANDIN_MIGRATION_HOLD"); !hold.empty())
    for (int i = 0; i < 3000 && !fs::exists(hold, ec); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  fs::create_directories(db.parent_path(), ec);
  std::ofstream(db) << "stand-in database\n";
  if (mode != "no-done" && mode != "late") progress("done");
  info("database ready at " + db.string());
}

// Base64 of the expected credentials, for comparing Authorization headers.
std::string base64(const std::string& in) {
  static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned val = 0;
  int bits = -6;
  for (unsigned char c : in) {
    val = (val << 8) + c;
    bits += 8;
    while (bits >= 0) {
      out.push_back(table[(val >> bits) & 0x3F]);
      bits -= 6;
    }
  }
  if (bits > -6) out.push_back(table[((val << 8) >> (bits + 8)) & 0x3F]);
  while (out.size() % 4) out.push_back('=');
  return out;
}

// Stop requests from signals, the parent watcher and the server's end.
struct Stop {
  std::mutex m;
  std::condition_variable cv;
  bool stopping = false;
  void request() {
    {
      std::lock_guard lock(m);
      stopping = true;
    }
    cv.notify_all();
  }
  // Waits up to `d`; true when stopping.
  bool wait_for(std::chrono::milliseconds d) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, d, [&] { return stopping; });
  }
  bool requested() {
    std::lock_guard lock(m);
    return stopping;
  }
};

void add_cors(const httplib::Request& req, httplib::Response& res) {
  // The embedded page calls with credentials, so the origin is echoed.
  res.set_header("Access-Control-Allow-Origin", req.has_header("Origin") ? req.get_header_value("Origin") : "*");
  res.set_header("Access-Control-Allow-Credentials", "true");
  res.set_header("Access-Control-Expose-Headers", "x-next-cursor");
  res.set_header("Vary", "Origin");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--version") {
    std::printf("%s\n", version().c_str());
    return 0;
  }
  Args args;
  if (!parse_args(argc, argv, args)) return 2;
  if (auto code = knob("STANDIN_EXIT_CODE"); !code.empty()) {
    error("exiting at once as asked");
    return static_cast<int>(knob_number("STANDIN_EXIT_CODE", 1));
  }
  const std::string username = knob("OSTRAPOD_SERVER_USERNAME");
  const std::string password = knob("OSTRAPOD_SERVER_PASSWORD");
  if (username.empty() || password.empty()) {
    error("OSTRAPOD_SERVER_USERNAME and OSTRAPOD_SERVER_PASSWORD must be set");
    return 2;
  }
  const std::string expected_auth = "Basic " + base64(username + ":" + password);

  // Signals are taken by one thread; the rest never see them.
  const bool ignore_term = knob("STANDIN_IGNORE_SIGTERM") == "1";
  if (ignore_term) signal(SIGTERM, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  if (!ignore_term) sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  // A stop signal ends the process at once, also during the migration
  // steps: waiting for the server to wind down would wait out every idle
  // keep-alive connection the webview holds.
  std::thread signals([&] {
    siginfo_t si{};
    int sig = sigwaitinfo(&stop_signals, &si);
    if (sig < 0) return;
    if (auto file = knob("STANDIN_SIGNAL_FILE"); !file.empty()) {
      bool host = si.si_pid == static_cast<pid_t>(knob_number("HALVI_DESKTOP_PARENT_PID", -1));
      std::ofstream(file, std::ios::app) << sig << ' ' << (host ? "host" : std::to_string(si.si_pid)) << '\n';
    }
    info("signal " + std::to_string(sig) + " received, stopping");
    std::_Exit(0);
  });
  signals.detach();

  info("stand-in sidecar " + version() + " starting");
  if (knob("STANDIN_BAD_UTF8") == "1") {
    log_line(stdout, "INFO bad bytes \xff\xfe here");
    log_line(stderr, "INFO bad bytes \xc3( here");
  }
  if (long n = knob_number("STANDIN_LONG_LINE", 0); n > 0) log_line(stdout, "INFO " + std::string(n, 'x'));
  migrate();

  Stop stop;
  httplib::Server server;
  // Headers and body go out in separate writes: without this, each answer on
  // a kept-alive connection waits out the client's delayed acknowledgement.
  server.set_tcp_nodelay(true);
  // A reader that holds back (a page busy applying a burst) must not have its
  // event stream cut after the library's 5 s default; the events would be lost.
  server.set_write_timeout(std::chrono::minutes(5));
  const std::string health = knob("STANDIN_HEALTH", "ok");
  const auto heartbeat = std::chrono::milliseconds(std::min<long>(knob_number("STANDIN_HEARTBEAT_MS", 10000), 10000));

  server.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
    add_cors(req, res);
    if (req.method == "OPTIONS") {
      // Preflights carry no credentials.
      res.set_header("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS");
      res.set_header("Access-Control-Allow-Headers", req.has_header("Access-Control-Request-Headers")
                                                         ? req.get_header_value("Access-Control-Request-Headers")
                                                         : "authorization, content-type, x-ostrapod-directory");
      res.set_header("Access-Control-Max-Age", "600");
      res.status = 204;
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.get_header_value("Authorization") != expected_auth) {
      res.status = 401;
      res.set_header("WWW-Authenticate", "Basic realm=\"halvi\"");
      res.set_content("{\"error\":\"unauthorized\"}", "application/json");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  standin::Api api({.version = version(),
                    .health = health,
                    .health_hold = knob("STANDIN_HEALTH_HOLD"),
                    .heartbeat = heartbeat,
                    .wait_stop = [&](std::chrono::milliseconds d) { return stop.wait_for(d); }});
  api.install(server);

  // Ends the server when the desktop host that started it is gone.
  std::thread parent([&] {
    const long ppid = knob_number("HALVI_DESKTOP_PARENT_PID", 0);
    if (ppid <= 0 || knob("STANDIN_PARENT_WATCH") == "off") return;
    while (!stop.wait_for(std::chrono::milliseconds(200))) {
      if (::kill(static_cast<pid_t>(ppid), 0) == -1 && errno == ESRCH) {
        info("desktop host is gone, stopping");
        stop.request();
        api.shutdown();
        server.stop();
      }
    }
  });

  if (auto hold = knob("STANDIN_BIND_HOLD"); !hold.empty()) {
    std::error_code ec;
    for (int i = 0; i < 600 && !fs::exists(hold, ec); ++i)
      if (stop.wait_for(std::chrono::milliseconds(100))) break;
  }
  int port = args.port;
  if (port == 0)
    port = server.bind_to_any_port(args.hostname);
  else if (!server.bind_to_port(args.hostname, port))
    port = -1;
  int code = 0;
  if (port < 0) {
    error("failed to listen on " + args.hostname + ":" + std::to_string(args.port));
    code = 1;
  } else {
    info("listening on http://" + args.hostname + ":" + std::to_string(port));
    if (knob("STANDIN_MIGRATION") == "late")
      std::thread([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        log_line(stdout, "sqlite-migration:100");
      }).detach();
    server.listen_after_bind();
    info("server stopped");
  }
  stop.request();
  parent.join();
  return code;
}
