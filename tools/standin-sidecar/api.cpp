/*
 * Answers a coding-session HTTP API from an in-memory model, with environment knobs and
 * test-control routes for provoking failures. The constructor fills a route table, and install()
 * hooks one dispatcher into the HTTP server, which matches the raw path, builds a Call and runs
 * the handler stored under the route's name. Handlers read and change the model under one mutex,
 * let go of it, then pass events to emit(), which queues them for each open event stream. The
 * streams wait on a second mutex and its condition variable, and shutdown() wakes them so that
 * they end.
 */
#include "api.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <regex>
#include <thread>
#include <vector>

namespace standin {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// Knobs (beside those of main.cpp):
//   STANDIN_DELAY_MS=n            answer every operation but the stream n ms late
//   STANDIN_FAIL=op:status,...    answer these operations with that status
//   STANDIN_EVENT_BURST=n         send n "standin.burst" events on each new stream
//   STANDIN_SEED_MESSAGES=n       give each new session n messages
std::string knob(const char* name) {
  // An unset variable and one set to nothing both read as "", so callers cannot tell the two
  // apart.
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The whole value must be a number: "250" gives 250, while "250ms", which leaves text after the
// digits, and an empty value give the fallback.
long knob_number(const char* name, long fallback) {
  auto v = knob(name);
  char* end = nullptr;
  long n = std::strtol(v.c_str(), &end, 10);
  return (!v.empty() && end && *end == '\0') ? n : fallback;
}

// Reads "session.list:503,file.read:500" as two entries, session.list to 503 and file.read to 500.
// If a name comes twice, the later status wins.
std::map<std::string, int> failing_operations() {
  std::map<std::string, int> out;
  std::string failures = knob("STANDIN_FAIL");
  size_t start = 0;
  while (start < failures.size()) {
    size_t comma = failures.find(',', start);
    std::string item = failures.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    // The last colon splits name from status, and an item without a colon is passed over.
    if (auto colon = item.rfind(':'); colon != std::string::npos)
      out[item.substr(0, colon)] = std::atoi(item.c_str() + colon + 1);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// Answers -1 for a character that is no hex digit, which percent_decode takes as a sign to leave
// the text alone.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Broken escapes stay as they are: "a%20b%zz" becomes "a b%zz". A plus sign is not turned into a
// space, since this decodes path segments and not form data.
std::string percent_decode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// Valid UTF-8 without NUL bytes.
bool valid_directory(const std::string& d) {
  // JSON would carry a NUL as an escape without complaint, so the dump below does not catch it and
  // it needs a check of its own.
  if (d.find('\0') != std::string::npos) return false;
  // dump() in its default strict mode throws on ill-formed UTF-8, which makes it the validator
  // here. emit() dumps the directory in that same mode, so a bad name let through would throw
  // there, after a handler had already changed the model.
  try {
    (void)Json(d).dump();
    return true;
  } catch (const Json::exception&) {
    return false;
  }
}

long long now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Ids sort by creation: kind, "_", 12 hex digits of time and counter, then random.
std::string make_id(const std::string& kind) {
  static std::atomic<unsigned> counter{0};
  static std::mutex rng_mutex;
  static std::mt19937_64 rng{std::random_device{}()};
  static const char* alphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  // The counter fills the low 12 bits, so ids made in the same millisecond still differ in order
  // and value. Being atomic, it needs no lock.
  unsigned long long stamp = (static_cast<unsigned long long>(now_ms()) << 12) | (counter++ & 0xfff);
  char head[32];
  std::snprintf(head, sizeof head, "%012llx", stamp & 0xffffffffffffULL);
  // The mask keeps 48 bits, 36 of time and 12 of counter, which print as exactly 12 hex digits.
  // The fixed width is what lets ids be compared as text.
  std::string id = kind + "_" + head;
  // The random engine is shared by all request threads and is not thread-safe by itself.
  std::lock_guard lock(rng_mutex);
  for (int i = 0; i < 14; ++i) id.push_back(alphabet[rng() % 62]);
  return id;
}

std::string lower(std::string s) {
  // The cast to unsigned char is required: tolower is undefined for negative values, which bytes
  // of 0x80 and above become where char is signed.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Case-insensitive subsequence match, as a fuzzy finder would accept.
bool fuzzy(const std::string& query, const std::string& text) {
  size_t at = 0;
  std::string q = lower(query), t = lower(text);
  // Each character is looked for after the place of the one before it, so "apc" accepts "api.cpp"
  // through positions 0, 1 and 4. An empty query accepts any text.
  for (char c : q) {
    at = t.find(c, at);
    if (at == std::string::npos) return false;
    ++at;
  }
  return true;
}

// Applies a JSON merge patch: objects merge key by key, a null removes its key, and anything else
// replaces the old value whole. Patching {"a":1,"b":2} with {"a":null,"c":3} gives {"b":2,"c":3}.
// The target is taken by value, so the caller's copy changes only when it assigns the result.
Json merge_patch(Json target, const Json& patch) {
  if (!patch.is_object()) return patch;
  // A target that is missing or no object starts out empty, so a nested patch can create levels
  // that did not exist before.
  if (!target.is_object()) target = Json::object();
  for (auto& [key, value] : patch.items()) {
    if (value.is_null())
      target.erase(key);
    else
      target[key] = merge_patch(target.contains(key) ? target[key] : Json(), value);
  }
  return target;
}

// An entry of the route table. fields[i] names the path parameter caught by the regex's group i +
// 1, group 0 being the whole match.
struct Route {
  std::string name, method, pattern;
  std::regex regex;
  std::vector<std::string> fields;
};

}  // namespace

// One request as the handlers see it.
struct Call {
  // Both references last only as long as the request, so a callback that runs after the handler
  // has returned, such as the event stream's provider, must not capture the Call.
  const httplib::Request& req;
  httplib::Response& res;
  // Path parameters by placeholder name, already percent-decoded by the dispatcher.
  std::map<std::string, std::string> path;
  std::string directory;

  // A missing parameter reads as "", the same as an empty one, and the handlers treat both as not
  // given.
  std::string query(const std::string& name) const { return req.has_param(name) ? req.get_param_value(name) : ""; }
  // Parses without exceptions: a body that is empty or not JSON comes back as an empty object.
  // Valid JSON of another kind, such as an array, is passed on as it is, so a handler that needs
  // an object has to check.
  Json body() const {
    auto j = Json::parse(req.body, nullptr, false);
    return j.is_discarded() ? Json::object() : j;
  }
  void json(const Json& value, int status = 200) {
    res.status = status;
    // The replace handler turns ill-formed UTF-8 into U+FFFD where the default would throw. File
    // contents and file names can hold such bytes.
    res.set_content(value.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json");
  }
  void not_found(const std::string& message) {
    json({{"name", "NotFoundError"}, {"data", {{"message", message}}}}, 404);
  }
};

// Holds the route table, the model and the event bus. Routes and handlers are filled while the Api
// is constructed and then read by request threads without a lock, so none may be added once the
// server runs. The model, the request counts and the bus have a mutex each, and handlers release
// the model's before they call emit().
struct Api::State {
  ApiSettings settings;
  std::vector<Route> routes;
  std::map<std::string, std::function<void(Call&)>> handlers;
  // The knobs are read once, when the State is made, so changing the environment later has no
  // effect.
  const std::map<std::string, int> failing = failing_operations();
  const long delay_ms = knob_number("STANDIN_DELAY_MS", 0);
  const long burst = knob_number("STANDIN_EVENT_BURST", 0);
  const long seed_messages = knob_number("STANDIN_SEED_MESSAGES", 0);

  // The model, under one lock.
  std::mutex m;
  std::map<std::string, Json> projects;               // by worktree
  std::map<std::string, Json> sessions;               // by id
  std::map<std::string, std::vector<Json>> messages;  // by session id, oldest first
  std::map<std::string, Json> configs;                // by directory
  Json global_config = Json::object();

  // Event subscribers: one queue per open stream.
  struct Subscriber {
    // Complete frames waiting to be written, guarded by bus_m like the two flags below. emit()
    // appends to it and the stream's provider empties it.
    std::deque<std::string> queue;
    // Set to end this stream while the server goes on.
    bool dropped = false;
    // Set to break this stream off mid-body, as a lost connection would.
    bool killed = false;
  };
  // Requests answered, by operation, for tests that check what the client asked.
  std::mutex counts_m;
  // Guarded by counts_m and keyed by route name.
  std::map<std::string, long> counts;

  std::mutex bus_m;
  std::condition_variable bus_cv;
  // Shared ownership keeps a subscriber alive for its stream's two callbacks even after it has
  // left this list.
  std::vector<std::shared_ptr<Subscriber>> subscribers;
  // Set once by shutdown() and not cleared again, so a stream opened afterwards ends at once.
  bool stopping = false;

  // Compiles a pattern into a regex and files the handler under the route's name.
  // "/session/{sessionID}/message" becomes "^/session/([^/]+)/message$" with the one field
  // "sessionID". Names must be unique, since a second use would replace the first handler while
  // both routes stayed in the table. Routes are tried in the order they were added.
  void route(const std::string& name, const std::string& method, const std::string& pattern,
             std::function<void(Call&)> handler) {
    Route r{name, method, pattern, std::regex(""), {}};
    std::string re;
    static const std::regex placeholder(R"(\{(\w+)\})");
    auto begin = std::sregex_iterator(pattern.begin(), pattern.end(), placeholder);
    size_t last = 0;
    for (auto it = begin; it != std::sregex_iterator(); ++it) {
      // The literal text before a placeholder is escaped, so a dot in a pattern matches only a
      // dot.
      re +=
          std::regex_replace(pattern.substr(last, it->position() - last), std::regex(R"([.^$|()\[\]*+?\\])"), R"(\$&)");
      // A parameter covers one path segment and cannot be empty.
      re += "([^/]+)";
      r.fields.push_back((*it)[1]);
      last = it->position() + it->length();
    }
    // The text after the last placeholder, or the whole pattern if it has none, goes in unescaped,
    // so it must hold no regex metacharacters.
    re += pattern.substr(last);
    r.regex = std::regex("^" + re + "$");
    routes.push_back(std::move(r));
    handlers[name] = std::move(handler);
  }

  // Serialises the event once and appends the same frame to each open stream's queue; with no
  // stream open the event is lost. Without a directory the field is left out, which marks the
  // event as one for the whole server. Takes bus_m itself, so the caller must not hold it.
  void emit(const std::optional<std::string>& directory, const std::string& type, const Json& properties) {
    Json event = {{"payload", {{"type", type}, {"properties", properties}}}};
    if (directory) event["directory"] = *directory;
    // A blank line ends a server-sent event. dump() escapes line breaks inside strings, so the
    // JSON stays on its one data line.
    std::string frame = "data: " + event.dump() + "\n\n";
    {
      std::lock_guard lock(bus_m);
      for (auto& s : subscribers) s->queue.push_back(frame);
    }
    bus_cv.notify_all();
  }

  // The header wins over the query parameter, and the parameter is looked at only when the header
  // is absent.
  std::string request_directory(const httplib::Request& req) {
    // cpp-httplib hands header values over percent-decoded already: one
    // more decoding would read "a%20b" as "a b".
    std::string d = req.has_header("x-ostrapod-directory")
                        ? req.get_header_value("x-ostrapod-directory")
                        : (req.has_param("directory") ? req.get_param_value("directory") : "");
    // A header or parameter that is there but empty also ends up here and means the process's
    // working directory.
    if (d.empty()) {
      std::error_code ec;
      d = fs::current_path(ec).string();
    }
    return d;
  }

  // The project of a directory, made on first use (caller holds `m`).
  Json& project_for(const std::string& directory) {
    // The reference handed back points into the map, so it may be used only while `m` is held.
    auto it = projects.find(directory);
    if (it != projects.end()) return it->second;
    std::error_code ec;
    long long t = now_ms();
    // The id is a hash of the directory, so asking again for the same folder within a run gives
    // the same project.
    Json p = {{"id", "prj_" + std::to_string(std::hash<std::string>{}(directory))},
              {"worktree", directory},
              {"sandboxes", Json::array()},
              {"time", {{"created", t}, {"updated", t}}}};
    // Looked up only when the project is made; a repository created in the folder later does not
    // show.
    if (fs::exists(fs::path(directory) / ".git", ec)) p["vcs"] = "git";
    return projects.emplace(directory, std::move(p)).first->second;
  }

  void install_model();
  void install_events();
  void install_files();
};

namespace {

// Describes one entry for file.list, with its path relative to `root`. The calls that touch the
// disk take an error code, so an entry that vanishes during the listing does not throw.
Json entry_of(const fs::directory_entry& e, const fs::path& root) {
  std::error_code ec;
  bool dir = e.is_directory(ec);
  return {{"name", e.path().filename().string()},
          {"path", fs::relative(e.path(), root, ec).string()},
          {"absolute", e.path().string()},
          {"type", dir ? "directory" : "file"},
          {"ignored", e.path().filename().string() == ".git"}};
}

bool skipped(const fs::path& p) {
  auto name = p.filename().string();
  return name == ".git" || name == "node_modules";
}

// `path` names a place inside `root`; one that leaves it is refused.
std::optional<fs::path> inside(const fs::path& root, const std::string& path) {
  // Normalising first settles the inner dots: "a/../b" becomes "b" and is accepted, while
  // "a/../../x" becomes "../x" and is refused. An empty path or "." means the root itself.
  fs::path rel = fs::path(path).lexically_normal();
  if (rel.is_absolute() || (!rel.empty() && *rel.begin() == "..")) return std::nullopt;
  return rel.empty() || rel == "." ? root : root / rel;
}

}  // namespace

void Api::State::install_files() {
  // Reads only: the folder the caller names and, below it, `path`.
  route("file.list", "GET", "/file", [](Call& c) {
    fs::path root = c.directory;
    auto dir = inside(root, c.query("path"));
    if (!dir) return c.json({{"name", "BadRequestError"}, {"data", {{"message", "path leaves the directory"}}}}, 400);
    std::error_code ec;
    std::vector<Json> out;
    for (fs::directory_iterator it(*dir, fs::directory_options::skip_permission_denied, ec), end; !ec && it != end;
         it.increment(ec))
      out.push_back(entry_of(*it, root));
    // Only a path that is no folder is answered with 404. If reading a real folder breaks off, the
    // entries gathered so far are still sent.
    if (ec && out.empty() && !fs::is_directory(*dir, ec)) return c.not_found("no such folder: " + dir->string());
    std::sort(out.begin(), out.end(), [](const Json& a, const Json& b) {
      // Folders come before files, and names within each group are in byte order, so capitals sort
      // before small letters.
      if (a["type"] != b["type"]) return a["type"] == "directory";
      return a["name"].get<std::string>() < b["name"].get<std::string>();
    });
    c.json(out);
  });

  route("file.read", "GET", "/file/content", [](Call& c) {
    fs::path file = fs::path(c.directory) / c.query("path");
    std::ifstream in(file, std::ios::binary);
    if (!in) return c.not_found("no such file: " + file.string());
    // The file is read whole and sent as text whatever it holds; bytes that are not UTF-8 are
    // replaced when json() dumps the answer.
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    c.json({{"type", "text"}, {"content", content}});
  });

  route("find.files", "GET", "/find/file", [](Call& c) {
    const std::string query = c.query("query");
    const std::string type = c.query("type");
    const bool dirs = c.query("dirs") != "false";
    // A missing or non-numeric limit parses as 0 and so takes the default of 100, as does a
    // negative one.
    long limit = std::strtol(c.query("limit").c_str(), nullptr, 10);
    if (limit <= 0) limit = 100;
    fs::path root = c.directory;
    std::vector<std::string> found;
    std::error_code ec;
    // A bounded walk: the stand-in only needs to be plausible, not complete.
    size_t visited = 0;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
    // Skipped entries count towards the 20000 as well, which bounds the work itself and not just
    // the number of matches.
    for (; !ec && it != end && visited < 20000; it.increment(ec), ++visited) {
      // Depth 0 is the root's own children, so entries up to seven levels down can match.
      if (skipped(it->path()) || it.depth() > 6) {
        // Passing over the entry alone would not be enough, because the iterator would still
        // descend into the folder on its next step.
        if (it->is_directory(ec)) it.disable_recursion_pending();
        continue;
      }
      bool dir = it->is_directory(ec);
      // An explicit type decides by itself; dirs=false leaves folders out only when no type is
      // given.
      if ((type == "file" && dir) || (type == "directory" && !dir) || (dir && !dirs && type.empty())) continue;
      std::string rel = fs::relative(it->path(), root, ec).string();
      if (fuzzy(query, rel)) found.push_back(rel);
    }
    // Shorter paths come first and equal lengths keep the order of the walk. Sorting before the
    // cut makes the limit keep the shortest matches.
    std::stable_sort(found.begin(), found.end(), [](auto& a, auto& b) { return a.size() < b.size(); });
    if (found.size() > static_cast<size_t>(limit)) found.resize(limit);
    c.json(found);
  });
}

void Api::State::install_events() {
  route("global.event", "GET", "/global/event", [this](Call& c) {
    auto sub = std::make_shared<Subscriber>();
    Json connected = {{"payload", {{"type", "server.connected"}, {"properties", Json::object()}}}};
    // Queued before the subscriber is in the list, so no lock is needed yet and "server.connected"
    // comes ahead of any event from emit().
    sub->queue.push_back("data: " + connected.dump() + "\n\n");
    for (long i = 0; i < burst; ++i) {
      Json e = {{"payload", {{"type", "standin.burst"}, {"properties", {{"index", i}}}}}};
      sub->queue.push_back("data: " + e.dump() + "\n\n");
    }
    {
      // Subscribing here and not in the provider means that events emitted between this handler's
      // return and the first write are already queued.
      std::lock_guard lock(bus_m);
      subscribers.push_back(sub);
    }
    c.res.set_header("Cache-Control", "no-cache");
    c.res.set_chunked_content_provider(
        "text/event-stream",
        [this, sub](size_t, httplib::DataSink& sink) {
          // The server calls this provider again and again, and each call sends one chunk. The
          // wait lets go of bus_m while it sleeps, so emit() can get in.
          std::unique_lock lock(bus_m);
          // An idle stream still gets an event at least every heartbeat.
          bool woke = bus_cv.wait_for(lock, sub->queue.empty() ? settings.heartbeat : std::chrono::milliseconds(0),
                                      [&] { return stopping || sub->dropped || sub->killed || !sub->queue.empty(); });
          // Without its last chunk the answer reads as a broken connection.
          if (sub->killed) return false;
          if (stopping || sub->dropped || !sink.is_writable()) {
            // Ending the answer writes to the network, which should not hold up emit() or the
            // other streams.
            lock.unlock();
            sink.done();
            return false;
          }
          // The wait came back without a reason, so the queue is empty and a full heartbeat
          // interval has passed.
          if (!woke) {
            Json beat = {{"payload", {{"type", "server.heartbeat"}, {"properties", Json::object()}}}};
            sub->queue.push_back("data: " + beat.dump() + "\n\n");
          }
          std::deque<std::string> frames;
          // Taking the whole queue in one swap keeps the lock short: a slow client then delays
          // only its own stream.
          frames.swap(sub->queue);
          lock.unlock();
          // One write for what waited, so a burst is not sent frame by frame.
          std::string out;
          for (auto& f : frames) out += f;
          // A failed write answers false, which ends the stream and leads to the release callback
          // below.
          return sink.write(out.data(), out.size());
        },
        [this, sub](bool) {
          // Runs when the server has finished with the response, however it ended, and keeps
          // emit() from filling a queue that nobody reads.
          std::lock_guard lock(bus_m);
          std::erase(subscribers, sub);
        });
  });
}

void Api::State::install_model() {
  route("global.health", "GET", "/global/health", [this](Call& c) {
    // Picks the answer: "204", "401", "500" and "hang" are special, and any other value counts as
    // healthy.
    const auto& health = settings.health;
    std::error_code ec;
    // While the hold file is missing the answer is kept back, for up to 600 rounds of 100 ms,
    // about a minute. After that the request goes on without the file.
    if (!settings.health_hold.empty())
      for (int i = 0; i < 600 && !std::filesystem::exists(settings.health_hold, ec); ++i)
        if (settings.wait_stop(std::chrono::milliseconds(100))) return;
    if (health == "204") {
      c.res.status = 204;
      return;
    }
    if (health == "401" || health == "500") return c.json({{"healthy", false}}, std::stoi(health));
    // Gives no answer until wait_stop reports true, so that a client's own timeout can be tried
    // out.
    if (health == "hang") {
      while (!settings.wait_stop(std::chrono::milliseconds(1000))) {
      }
      c.res.status = 503;
      return;
    }
    c.json({{"healthy", true}, {"version", settings.version}});
  });

  route("path.get", "GET", "/path", [](Call& c) {
    auto env = [](const char* name, const std::string& fallback) {
      // A variable set to nothing counts as unset here, so the fallback applies.
      const char* v = std::getenv(name);
      return v && *v ? std::string(v) : fallback;
    };
    const std::string home = env("HOME", "/");
    // The project's real directory: links resolved, as the sidecar opens it.
    std::error_code ec;
    // The weak form accepts a path whose last parts do not exist. If resolving fails, the name is
    // used as the caller gave it.
    std::string directory = fs::weakly_canonical(c.directory, ec).string();
    if (ec || directory.empty()) directory = c.directory;
    c.json({{"home", home},
            {"state", env("XDG_STATE_HOME", home + "/.local/state") + "/halvi"},
            {"config", env("XDG_CONFIG_HOME", home + "/.config") + "/halvi"},
            {"worktree", directory},
            {"directory", directory}});
  });

  // Lists only the projects made so far by project.current or session.create; asking for the list
  // makes none.
  route("project.list", "GET", "/project", [this](Call& c) {
    std::lock_guard lock(m);
    Json out = Json::array();
    for (auto& [_, p] : projects) out.push_back(p);
    c.json(out);
  });
  route("project.current", "GET", "/project/current", [this](Call& c) {
    std::lock_guard lock(m);
    c.json(project_for(c.directory));
  });
  route("project.update", "PATCH", "/project/{projectID}", [this](Call& c) {
    std::unique_lock lock(m);
    // The map is keyed by worktree and the request carries an id, so this has to search.
    auto it = std::find_if(projects.begin(), projects.end(),
                           [&](auto& kv) { return kv.second["id"] == c.path["projectID"]; });
    if (it == projects.end()) return c.not_found("no such project: " + c.path["projectID"]);
    Json body = c.body();
    // Other fields in the body are ignored. Objects are merged into the old value, while a null
    // for a whole field is stored as null, because merge_patch hands back a patch that is no
    // object.
    for (const char* field : {"name", "icon", "commands"})
      if (body.contains(field)) it->second[field] = merge_patch(it->second.value(field, Json()), body[field]);
    it->second["time"]["updated"] = now_ms();
    // Copied under the lock, since `it` must not be used once other requests may change the map.
    Json project = it->second;
    lock.unlock();
    emit(std::nullopt, "project.updated", project);
    c.json(project);
  });

  route("provider.list", "GET", "/provider", [](Call& c) {
    Json model = {{"id", "standin-small"},
                  {"name", "Stand-in Small"},
                  {"providerID", "standin"},
                  {"limit", {{"context", 128000}, {"output", 8192}}}};
    c.json({{"all",
             {{{"id", "standin"},
               {"name", "Stand-in"},
               {"source", "custom"},
               {"env", Json::array()},
               {"options", Json::object()},
               {"models", {{"standin-small", model}}}}}},
            {"connected", {"standin"}},
            {"default", {{"standin", "standin-small"}}}});
  });
  route("provider.auth", "GET", "/provider/auth", [](Call& c) { c.json(Json::object()); });

  route("config.get", "GET", "/config", [this](Call& c) {
    std::lock_guard lock(m);
    // Checks with contains() because indexing alone would add an empty entry for each directory
    // that is merely read.
    c.json(configs.contains(c.directory) ? configs[c.directory] : Json::object());
  });
  route("config.update", "PATCH", "/config", [this](Call& c) {
    Json config;
    {
      // The inner block ends the lock before emit() is called; the answer is sent from the copy.
      std::lock_guard lock(m);
      auto& stored = configs[c.directory];
      config = stored = merge_patch(stored.is_null() ? Json::object() : stored, c.body());
    }
    // A changed project configuration restarts that directory's instance.
    emit(c.directory, "server.instance.disposed", {{"directory", c.directory}});
    c.json(config);
  });
  route("global.config.get", "GET", "/global/config", [this](Call& c) {
    std::lock_guard lock(m);
    c.json(global_config);
  });
  route("global.config.update", "PATCH", "/global/config", [this](Call& c) {
    Json config;
    {
      std::lock_guard lock(m);
      config = global_config = merge_patch(global_config, c.body());
    }
    // A changed global configuration restarts every instance.
    emit(std::nullopt, "global.disposed", Json::object());
    c.json(config);
  });

  route("session.list", "GET", "/session", [this](Call& c) {
    const bool roots = c.query("roots") == "true";
    // In milliseconds, compared with the time of the last update; a missing value parses as 0 and
    // turns the filter off.
    const long long start = std::atoll(c.query("start").c_str());
    const std::string search = lower(c.query("search"));
    const long limit = std::strtol(c.query("limit").c_str(), nullptr, 10);
    std::vector<Json> out;
    {
      std::lock_guard lock(m);
      for (auto& [_, s] : sessions) {
        if (s["directory"] != c.directory) continue;
        if (roots && s.contains("parentID")) continue;
        if (start && s["time"]["updated"].get<long long>() < start) continue;
        if (!search.empty() && lower(s["title"].get<std::string>()).find(search) == std::string::npos) continue;
        out.push_back(s);
      }
    }
    std::sort(out.begin(), out.end(),
              [](const Json& a, const Json& b) { return a["time"]["updated"] > b["time"]["updated"]; });
    // Cut after sorting, so the most recently updated sessions stay. No limit, or one of zero or
    // less, sends them all.
    if (limit > 0 && out.size() > static_cast<size_t>(limit)) out.resize(limit);
    c.json(out);
  });
  route("session.create", "POST", "/session", [this](Call& c) {
    Json body = c.body();
    Json info;
    {
      std::lock_guard lock(m);
      long long t = now_ms();
      std::string id = make_id("ses");
      info = {{"id", id},
              {"slug", id.substr(4, 8)},
              {"projectID", project_for(c.directory)["id"]},
              {"directory", c.directory},
              {"title", body.value("title", "New session")},
              {"version", settings.version},
              {"time", {{"created", t}, {"updated", t}}}};
      if (body.contains("parentID") && body["parentID"].is_string()) info["parentID"] = body["parentID"];
      if (body.contains("permission")) info["permission"] = body["permission"];
      if (body.contains("workspaceID")) info["workspaceID"] = body["workspaceID"];
      sessions[id] = info;
      // Indexing creates the message list even when nothing is seeded.
      auto& list = messages[id];
      // Seeded messages alternate between user and assistant, starting with user, and are dated
      // one millisecond apart to match their order in the list. They are not announced as events.
      for (long i = 0; i < seed_messages; ++i) {
        std::string mid = make_id("msg");
        Json part = {{"id", make_id("prt")},
                     {"sessionID", id},
                     {"messageID", mid},
                     {"type", "text"},
                     {"text", "message " + std::to_string(i + 1)}};
        list.push_back(
            {{"info",
              {{"id", mid}, {"sessionID", id}, {"role", i % 2 ? "assistant" : "user"}, {"time", {{"created", t + i}}}}},
             {"parts", {part}}});
      }
    }
    emit(c.directory, "session.created", {{"info", info}});
    c.json(info);
  });

  // Finds the session named in the path, answers 404 if there is none, and otherwise runs `then`
  // with `m` held. The session reference is good only until `then` releases the lock, so handlers
  // copy what they need first. Handlers capture this lambda by value because it is a local that is
  // gone once install_model returns.
  auto with_session = [this](Call& c, auto&& then) {
    std::unique_lock lock(m);
    auto it = sessions.find(c.path["sessionID"]);
    if (it == sessions.end()) return c.not_found("no such session: " + c.path["sessionID"]);
    then(it->second, lock);
  };
  // Must be registered before session.get, whose pattern would otherwise match "/session/status"
  // with "status" as the id.
  route("session.status", "GET", "/session/status", [](Call& c) { c.json(Json::object()); });
  route("session.get", "GET", "/session/{sessionID}",
        [=](Call& c) { with_session(c, [&](Json& s, auto&) { c.json(s); }); });
  route("session.update", "PATCH", "/session/{sessionID}", [=, this](Call& c) {
    with_session(c, [&](Json& s, std::unique_lock<std::mutex>& lock) {
      Json body = c.body();
      if (body.contains("title") && body["title"].is_string()) s["title"] = body["title"];
      if (body.contains("time") && body["time"].is_object()) s["time"] = merge_patch(s["time"], body["time"]);
      // Set after the merge, so an "updated" sent by the client is overwritten.
      s["time"]["updated"] = now_ms();
      Json info = s;
      lock.unlock();
      emit(info["directory"].get<std::string>(), "session.updated", {{"info", info}});
      c.json(info);
    });
  });
  route("session.delete", "DELETE", "/session/{sessionID}", [=, this](Call& c) {
    with_session(c, [&](Json& s, std::unique_lock<std::mutex>& lock) {
      // A copy is needed because the erase below destroys what `s` refers to, and the event and
      // the answer still need the session. Child sessions are left in place.
      Json info = s;
      messages.erase(info["id"].get<std::string>());
      sessions.erase(info["id"].get<std::string>());
      lock.unlock();
      emit(info["directory"].get<std::string>(), "session.deleted", {{"info", info}});
      c.json(true);
    });
  });
  route("session.children", "GET", "/session/{sessionID}/children", [=, this](Call& c) {
    with_session(c, [&](Json& s, auto&) {
      Json out = Json::array();
      // A session without a parent compares as "", which equals no id.
      for (auto& [_, child] : sessions)
        if (Json(child.value("parentID", "")) == s["id"]) out.push_back(child);
      c.json(out);
    });
  });
  route("session.messages", "GET", "/session/{sessionID}/message", [=, this](Call& c) {
    with_session(c, [&](Json& s, auto&) {
      const auto& list = messages[s["id"].get<std::string>()];
      const std::string before = c.query("before");
      long limit = std::strtol(c.query("limit").c_str(), nullptr, 10);
      // Pages run from the newest back; the cursor is the oldest message sent.
      size_t end = list.size();
      if (!before.empty()) {
        // A cursor that matches nothing leaves `end` at list.size(), which the check below relies
        // on. The cursor message itself is not part of the page.
        end = std::find_if(list.begin(), list.end(), [&](const Json& msg) { return msg["info"]["id"] == before; }) -
              list.begin();
        // The newest page again would send a pager round in circles.
        if (end == list.size())
          return c.json({{"name", "BadRequestError"}, {"data", {{"message", "no such cursor: " + before}}}}, 400);
      }
      // With five messages and a limit of 2, the first page has begin 3 and end 5 and its cursor
      // is the fourth message. The next has begin 1 and end 3, and the last has begin 0 and end 1.
      // No limit sends everything before the cursor.
      size_t begin = limit > 0 && end > static_cast<size_t>(limit) ? end - limit : 0;
      // The header is left out once the oldest message has been sent, which tells a pager to stop.
      if (begin > 0) c.res.set_header("x-next-cursor", list[begin]["info"]["id"].get<std::string>());
      c.json(Json(std::vector<Json>(list.begin() + begin, list.begin() + end)));
    });
  });
  // Empty for any known session; going through with_session still gives an unknown one its 404.
  route("session.diff", "GET", "/session/{sessionID}/diff",
        [=](Call& c) { with_session(c, [&](Json&, auto&) { c.json(Json::array()); }); });
  route("session.todo", "GET", "/session/{sessionID}/todo",
        [=](Call& c) { with_session(c, [&](Json&, auto&) { c.json(Json::array()); }); });

  // Message mutations, each reported on the event stream.
  auto find_message = [this](const std::string& session, const std::string& id) -> Json* {
    // The pointer handed back leads into the vector, so it holds only while `m` is held and the
    // list is not changed.
    auto& list = messages[session];
    auto it = std::find_if(list.begin(), list.end(), [&](const Json& m) { return m["info"]["id"] == id; });
    return it == list.end() ? nullptr : &*it;
  };
  route("session.message", "GET", "/session/{sessionID}/message/{messageID}", [=, this](Call& c) {
    with_session(c, [&](Json& s, auto&) {
      Json* msg = find_message(s["id"].get<std::string>(), c.path["messageID"]);
      if (!msg) return c.not_found("no such message: " + c.path["messageID"]);
      c.json(*msg);
    });
  });
  route("session.deleteMessage", "DELETE", "/session/{sessionID}/message/{messageID}", [=, this](Call& c) {
    with_session(c, [&](Json& s, std::unique_lock<std::mutex>& lock) {
      // Copied because `s` may not be read after the lock is released, and the event is sent after
      // that.
      const std::string session = s["id"].get<std::string>(), directory = s["directory"].get<std::string>();
      auto& list = messages[session];
      auto before = list.size();
      std::erase_if(list, [&](const Json& m) { return m["info"]["id"] == c.path["messageID"]; });
      // An unchanged size means that nothing matched.
      if (list.size() == before) return c.not_found("no such message: " + c.path["messageID"]);
      lock.unlock();
      emit(directory, "message.removed", {{"sessionID", session}, {"messageID", c.path["messageID"]}});
      c.json(true);
    });
  });
  route("part.update", "PATCH", "/session/{sessionID}/message/{messageID}/part/{partID}", [=, this](Call& c) {
    with_session(c, [&](Json& s, std::unique_lock<std::mutex>& lock) {
      const std::string directory = s["directory"].get<std::string>();
      Json* msg = find_message(s["id"].get<std::string>(), c.path["messageID"]);
      if (!msg) return c.not_found("no such message: " + c.path["messageID"]);
      Json part = c.body();
      // body() has already turned unreadable JSON into an empty object, so this catches valid JSON
      // of another kind, such as an array.
      if (!part.is_object())
        return c.json({{"name", "BadRequestError"}, {"data", {{"message", "part must be a record"}}}}, 400);
      // The ids from the path replace those in the body, so a part cannot be stored under another
      // message or session.
      part["id"] = c.path["partID"];
      part["messageID"] = c.path["messageID"];
      part["sessionID"] = s["id"];
      auto& parts = (*msg)["parts"];
      // A known id is replaced whole, not merged, and an unknown one is added at the end, so this
      // route also creates parts.
      auto it = std::find_if(parts.begin(), parts.end(), [&](const Json& p) { return p["id"] == part["id"]; });
      if (it == parts.end())
        parts.push_back(part);
      else
        *it = part;
      lock.unlock();
      emit(directory, "message.part.updated", {{"part", part}});
      c.json(part);
    });
  });
  route("part.delete", "DELETE", "/session/{sessionID}/message/{messageID}/part/{partID}", [=, this](Call& c) {
    with_session(c, [&](Json& s, std::unique_lock<std::mutex>& lock) {
      const std::string session = s["id"].get<std::string>(), directory = s["directory"].get<std::string>();
      Json* msg = find_message(session, c.path["messageID"]);
      if (!msg) return c.not_found("no such message: " + c.path["messageID"]);
      auto& parts = (*msg)["parts"];
      auto it = std::find_if(parts.begin(), parts.end(), [&](const Json& p) { return p["id"] == c.path["partID"]; });
      // Returning here leaves the lock to its destructor; nothing was changed, so no event is
      // sent.
      if (it == parts.end()) return c.not_found("no such part: " + c.path["partID"]);
      parts.erase(it);
      lock.unlock();
      emit(directory, "message.part.removed",
           {{"sessionID", session}, {"messageID", c.path["messageID"]}, {"partID", c.path["partID"]}});
      c.json(true);
    });
  });

  // Test control, not part of the sidecar's API: a new assistant message whose
  // text part grows by `count` deltas on the event stream, its full text kept
  // in the model so that a page read afterwards agrees with the stream.
  route("standin.burst", "POST", "/standin/burst", [=, this](Call& c) {
    Json body = c.body();
    // value() throws on JSON that is no object, so such a body takes the defaults and is then
    // refused by the range check.
    const Json count_value = body.is_object() ? body.value("count", Json(0)) : Json(0);
    const Json session_value = body.is_object() ? body.value("sessionID", Json("")) : Json("");
    // The type is tested before the value is read, since get() throws on a value that is not
    // numeric.
    if (!count_value.is_number_integer() || count_value.get<long long>() <= 0 ||
        count_value.get<long long>() > 1000000 || !session_value.is_string())
      return c.json({{"name", "BadRequestError"}, {"data", {{"message", "count must be 1 to 1000000"}}}}, 400);
    const long count = count_value.get<long>();
    // with_session looks for the id among the path parameters, and this route's path has none.
    c.path["sessionID"] = session_value.get<std::string>();
    with_session(c, [&](Json& s, std::unique_lock<std::mutex>& lock) {
      const std::string session = s["id"].get<std::string>(), directory = s["directory"].get<std::string>();
      const std::string mid = make_id("msg"), pid = make_id("prt");
      Json info = {{"id", mid}, {"sessionID", session}, {"role", "assistant"}, {"time", {{"created", now_ms()}}}};
      Json part = {{"id", pid}, {"sessionID", session}, {"messageID", mid}, {"type", "text"}, {"text", ""}};
      std::string text;
      std::vector<std::string> deltas;
      deltas.reserve(count);
      // A count of 3 gives the deltas "w0 ", "w1 " and "w2 " and the full text "w0 w1 w2 ".
      for (long i = 0; i < count; ++i) {
        deltas.push_back("w" + std::to_string(i) + " ");
        text += deltas.back();
      }
      // The model gets the finished text, while the event below announces the part as empty, so a
      // client that appends the deltas arrives at the same text.
      Json stored = part;
      stored["text"] = text;
      messages[session].push_back({{"info", info}, {"parts", {stored}}});
      // Storing comes before the events, so a client that reacts to the first one already finds
      // the message in the model.
      lock.unlock();
      emit(directory, "message.updated", {{"info", info}});
      emit(directory, "message.part.updated", {{"part", part}});
      for (auto& d : deltas)
        emit(directory, "message.part.delta",
             {{"sessionID", session}, {"messageID", mid}, {"partID", pid}, {"field", "text"}, {"delta", d}});
      c.json({{"messageID", mid}, {"partID", pid}, {"text", text}});
    });
  });
  // Test control: how many requests each operation has answered.
  route("standin.counts", "GET", "/standin/counts", [this](Call& c) {
    // The dispatcher counts a request before running its handler, so this one is included in the
    // answer.
    std::lock_guard lock(counts_m);
    c.json(Json(counts));
  });
  // Test control: ends every open event stream; the server stays up.
  route("standin.dropStreams", "POST", "/standin/drop-streams", [this](Call& c) {
    size_t n = 0;
    {
      std::lock_guard lock(bus_m);
      // Marks only the streams open now; those opened later are not affected. The provider ends a
      // dropped stream with its last chunk, so the client sees a normal end.
      for (auto& sub : subscribers) sub->dropped = true;
      n = subscribers.size();
    }
    bus_cv.notify_all();
    c.json({{"dropped", n}});
  });
  // Test control: breaks every open event stream off mid-body.
  route("standin.killStreams", "POST", "/standin/kill-streams", [this](Call& c) {
    size_t n = 0;
    {
      std::lock_guard lock(bus_m);
      // The provider stops without the closing chunk, so the client sees a lost connection and not
      // an end.
      for (auto& sub : subscribers) sub->killed = true;
      n = subscribers.size();
    }
    bus_cv.notify_all();
    c.json({{"killed", n}});
  });

  // What the sync store reads at start; the stand-in has none of these.
  route("app.agents", "GET", "/agent", [](Call& c) {
    c.json({{{"name", "build"},
             {"mode", "primary"},
             {"description", "The stand-in's agent"},
             {"permission", Json::object()},
             {"options", Json::object()}}});
  });
  route("command.list", "GET", "/command", [](Call& c) { c.json(Json::array()); });
  route("mcp.status", "GET", "/mcp", [](Call& c) { c.json(Json::object()); });
  route("lsp.status", "GET", "/lsp", [](Call& c) { c.json(Json::array()); });
  route("formatter.status", "GET", "/formatter", [](Call& c) { c.json(Json::array()); });
  route("permission.list", "GET", "/permission", [](Call& c) { c.json(Json::array()); });
  route("question.list", "GET", "/question", [](Call& c) { c.json(Json::array()); });
  route("vcs.get", "GET", "/vcs", [](Call& c) {
    std::error_code ec;
    // The branch name is fixed; only the presence of ".git" is looked at, and git is not asked.
    c.json(fs::exists(fs::path(c.directory) / ".git", ec) ? Json{{"branch", "main"}} : Json::object());
  });
}

// The settings go in before the routes. Handlers capture the State's address, which stays the same
// because it is held through a pointer.
Api::Api(ApiSettings settings) : state_(std::make_unique<State>()) {
  state_->settings = std::move(settings);
  state_->install_model();
  state_->install_events();
  state_->install_files();
}

Api::~Api() { shutdown(); }

// Ends the event streams only; stopping the server is left to the caller. May be called more than
// once, and the destructor calls it too.
void Api::shutdown() {
  {
    // Setting the flag under the lock keeps a stream from missing the wake-up between testing its
    // condition and going to sleep.
    std::lock_guard lock(state_->bus_m);
    state_->stopping = true;
  }
  state_->bus_cv.notify_all();
}

void Api::install(httplib::Server& server) {
  // The server keeps a bare pointer to the State, so it must have stopped handling requests before
  // this Api is destroyed.
  auto dispatch = [s = state_.get()](const httplib::Request& req, httplib::Response& res) {
    // Matches the path as sent, not decoded. "/session/a%2Fb" is thus still a single segment and
    // matches, and its id becomes "a/b" only when the field is decoded below.
    const std::string raw = req.target.substr(0, req.target.find('?'));
    for (const auto& r : s->routes) {
      std::smatch match;
      if (r.method != req.method || !std::regex_match(raw, match, r.regex)) continue;
      Call call{req, res, {}, s->request_directory(req)};
      // Checked before any handler changes anything: the name must be text.
      if (!valid_directory(call.directory))
        return call.json({{"name", "BadRequestError"},
                          {"data", {{"message", "x-ostrapod-directory is not a valid UTF-8 folder name"}}}},
                         400);
      for (size_t i = 0; i < r.fields.size(); ++i) call.path[r.fields[i]] = percent_decode(match[i + 1]);
      // Tells tests which operation answered.
      res.set_header("x-standin-route", r.name);
      {
        // The block releases the lock before the handler runs; standin.counts takes the same mutex
        // and would otherwise deadlock.
        std::lock_guard lock(s->counts_m);
        ++s->counts[r.name];
      }
      // Comes after counting, so forced failures appear in the counts, and before the delay and
      // the handler, so they are answered at once and leave the model unchanged.
      if (auto f = s->failing.find(r.name); f != s->failing.end())
        return call.json({{"name", "UnknownError"}, {"data", {{"message", "stand-in failure of " + r.name}}}},
                         f->second);
      // Sleeps on the server's worker thread, so many delayed requests at once can also hold up
      // others.
      if (s->delay_ms > 0 && r.name != "global.event")
        std::this_thread::sleep_for(std::chrono::milliseconds(s->delay_ms));
      s->handlers.at(r.name)(call);
      return;
    }
    // Reached when no route matches both method and path; such requests are not counted.
    Call call{req, res, {}, ""};
    call.not_found(req.method + " " + raw + " is not modelled by the stand-in");
  };
  const std::string any = ".*";
  // All methods go to the one dispatcher, so an unknown path gets its JSON 404 and not the
  // server's own. No route uses PUT, so those requests end there too.
  server.Get(any, dispatch);
  server.Post(any, dispatch);
  server.Put(any, dispatch);
  server.Patch(any, dispatch);
  server.Delete(any, dispatch);
}

}  // namespace standin
