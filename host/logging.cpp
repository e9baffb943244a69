/*
 * Sends log records to the console and, through a bounded queue with its own thread, to a log
 * file. start_logging prepares the directory and file, builds a Logger and installs it as the
 * global sink; Logger::write then filters and formats each record and hands the file copy to
 * DropNewQueue. When the queue is full, new lines are dropped, so the code that logs does not wait
 * for the disk. The queue's thread uses the file's bare descriptor, so the queue must be stopped
 * before the file is closed, which is the order stop_file keeps.
 */
#include "host/logging.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "base/file_write.hpp"
#include "base/hex.hpp"
#include "base/os_error.hpp"
#include "base/utf8.hpp"
#include "host/desktop_commands.hpp"

namespace halvi::logging {

namespace {

// The result is a view into the caller's text, so it is valid only as long as that text.
std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The logging library's own names (trace, debug, info, warn or warning,
// error or err, critical, off), any case, and the directive syntax's digits
// 0 (off) to 5 (trace). Its parser answers "off" for any name it does not
// know, so only "off" itself may mean off.
std::optional<spdlog::level::level_enum> parse_level(std::string_view text) {
  std::string t = ascii_lower(text);
  if (t.size() == 1 && t[0] >= '0' && t[0] <= '5') {
    // Indexed by the digit checked above. The order is the reverse of spdlog's own numbering,
    // where trace is lowest, so the digit cannot simply be cast: "2" means warn here.
    static constexpr spdlog::level::level_enum BY_DIGIT[] = {spdlog::level::off,   spdlog::level::err,
                                                             spdlog::level::warn,  spdlog::level::info,
                                                             spdlog::level::debug, spdlog::level::trace};
    return BY_DIGIT[t[0] - '0'];
  }
  auto level = spdlog::level::from_str(t);
  if (level == spdlog::level::off && t != "off") return std::nullopt;
  return level;
}

// A target is known when it names (a prefix of) one of the host's targets,
// or something inside one of them.
bool known_target(std::string_view t) {
  for (std::string_view root : KNOWN_TARGETS)
    if (root.starts_with(t) || t.starts_with(root)) return true;
  return false;
}

bool valid_target(std::string_view t) {
  // Needed for a directive such as "=debug": known_target would accept an empty name, since every
  // string starts with the empty one.
  if (t.empty()) return false;
  // The cast matters, because isalnum is undefined for a negative char, which a non-ASCII byte can
  // be.
  for (char c : t)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' || c == '.')) return false;
  return true;
}

// There is no default case, so a compiler that checks switches over enums can point out a level
// added later. The final return covers values outside the enum.
spdlog::level::level_enum to_spdlog(log::Level l) {
  switch (l) {
    case log::Level::Trace:
      return spdlog::level::trace;
    case log::Level::Debug:
      return spdlog::level::debug;
    case log::Level::Info:
      return spdlog::level::info;
    case log::Level::Warn:
      return spdlog::level::warn;
    case log::Level::Error:
      return spdlog::level::err;
  }
  return spdlog::level::info;
}

// The level as TRACE, DEBUG, INFO, WARN or ERROR, right-aligned to five.
class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    // Stands for info and for any level without a case below. The padding is part of the literals,
    // so each name is five characters wide.
    std::string_view name = " INFO";
    switch (msg.level) {
      case spdlog::level::trace:
        name = "TRACE";
        break;
      case spdlog::level::debug:
        name = "DEBUG";
        break;
      case spdlog::level::warn:
        name = " WARN";
        break;
      case spdlog::level::err:
      case spdlog::level::critical:
        name = "ERROR";
        break;
      default:
        break;
    }
    dest.append(name.data(), name.data() + name.size());
  }
  // spdlog calls this when a pattern_formatter is cloned. The class has no state, so a new
  // instance is a full copy.
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

std::unique_ptr<spdlog::formatter> make_formatter() {
  auto f = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc, "\n");
  // Must come before set_pattern, which compiles the pattern at once and looks up custom flags
  // while doing so.
  f->add_flag<LevelFlag>('*');
  // The Z is literal text and holds because the formatter works in UTC. The markers around the
  // level only bound the coloured range and add no characters, so file lines stay plain.
  f->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %v");
  return f;
}

// Keeps one record on one line: a newline inside a message becomes a backslash, an x and the byte
// in hex. Tabs stay, and bytes from 0x80 up pass unchanged, which leaves UTF-8 text whole.
void append_escaped(std::string& out, std::string_view text) {
  for (char c : text) {
    // Where char is signed, bytes from 0x80 up would be negative without this and would count as
    // below 0x20.
    auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7f) {
      out += "\\x";
      append_hex_byte(out, u);
    } else {
      out += c;
    }
  }
}

}  // namespace

// Reads comma-separated directives, each a level, a target, or target=level. A bare level is
// stored with an empty target, which matches every record, and a bare target lets through
// everything from trace up. Blank pieces are skipped, but one bad piece rejects the whole text,
// and so does text without any directive.
Result<Filter> Filter::parse(std::string_view text) {
  Filter f;
  std::string_view rest = text;
  while (true) {
    size_t comma = rest.find(',');
    std::string_view d = trim_ascii(rest.substr(0, comma));
    if (!d.empty()) {
      size_t eq = d.find('=');
      if (eq == std::string_view::npos) {
        // The level is tried first, so a word that is a level name is not taken for a target.
        if (auto level = parse_level(d))
          f.directives_.push_back({"", *level});
        else if (valid_target(d) && known_target(d))
          f.directives_.push_back({std::string(d), spdlog::level::trace});
        else
          return fail("unknown level or target: " + std::string(d));
      } else {
        auto target = trim_ascii(d.substr(0, eq));
        auto name = trim_ascii(d.substr(eq + 1));
        auto level = parse_level(name);
        if (!valid_target(target) || !known_target(target)) return fail("unknown target: " + std::string(target));
        if (!level) return fail("unknown level: " + std::string(name));
        f.directives_.push_back({std::string(target), *level});
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (f.directives_.empty()) return fail("no directives");
  return f;
}

// A null value means the variable is unset: the default applies and problem is left alone. Text
// that does not parse also gives the default, with the reason stored in problem if the caller
// passed one.
Filter Filter::choose(const char* value, std::string* problem) {
  if (value) {
    auto f = parse(value);
    if (f) return std::move(*f);
    if (problem) *problem = f.error();
  }
  // Dereferenced without a check, so DEFAULT_FILTER must always parse, which includes its targets
  // matching KNOWN_TARGETS.
  return std::move(*parse(DEFAULT_FILTER));
}

// The longest matching target prefix decides, wherever it stands in the list. Between equal
// lengths the later one wins through >=, so "info,debug" acts as debug. A record that matches no
// directive is disabled.
bool Filter::enabled(log::Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (auto& d : directives_)
    if (target.starts_with(d.target) && (!best || d.target.size() >= best->target.size())) best = &d;
  return best && best->lowest != spdlog::level::off && to_spdlog(level) >= best->lowest;
}

// Removes entries last modified before the cutoff, whatever their names, so the directory should
// hold nothing but logs. It works by best effort: a directory that cannot be opened or an entry
// that cannot be examined is passed over silently.
void prune_log_dir(const std::filesystem::path& dir, std::chrono::system_clock::time_point cutoff) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  const auto cut = std::chrono::duration_cast<std::chrono::nanoseconds>(cutoff.time_since_epoch()).count();
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // Links are not followed, so a link is judged by its own age, and unlinkat removes the link
    // rather than its target.
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const long long mtime = static_cast<long long>(st.st_mtim.tv_sec) * 1'000'000'000LL + st.st_mtim.tv_nsec;
    // Removed as a file: a directory refuses and stays.
    if (mtime < cut) ::unlinkat(::dirfd(d), e->d_name, 0);
  }
  ::closedir(d);
}

// Uses local time with fixed-width fields from year to second, so names sort by local clock time.
// Two starts within the same second get the same name.
std::string log_file_name(std::chrono::system_clock::time_point start) {
  std::time_t t = std::chrono::system_clock::to_time_t(start);
  std::tm local{};
  ::localtime_r(&t, &local);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d_%H-%M-%S", &local);
  return std::string("halvi-desktop_") + buf + ".log";
}

// Target t, message done and a field n of 3 give "t: done n=3"; a span s puts "s: " in front.
// Values are escaped but not quoted.
std::string record_body(const log::Record& r) {
  std::string out;
  if (!r.span.empty()) {
    append_escaped(out, r.span);
    out += ": ";
  }
  append_escaped(out, r.target);
  out += ": ";
  append_escaped(out, r.message);
  for (auto& [k, v] : r.fields) {
    out += ' ';
    append_escaped(out, k);
    out += '=';
    append_escaped(out, v);
  }
  return out;
}

// The thread starts during initialization and run uses the other members at once. Members are
// initialized in declaration order, so thread_ must be declared after all that run touches.
DropNewQueue::DropNewQueue(std::size_t capacity, std::function<void(std::string_view)> write)
    : capacity_(capacity), write_(std::move(write)), thread_([this] { run(); }) {}

DropNewQueue::~DropNewQueue() { stop(); }

// Refuses and counts the line when the queue is full or stopping. The line being written has
// already left the queue: with a capacity of 2, one line in writing and two waiting, the next push
// returns false.
bool DropNewQueue::try_push(std::string line) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || queue_.size() >= capacity_) {
      ++dropped_;
      return false;
    }
    queue_.push_back(std::move(line));
  }
  wake_.notify_one();
  return true;
}

// Lets the thread write what is still queued and then joins it. A repeated call finds nothing to
// join, and a call from the writer thread skips the join, because a thread cannot join itself.
void DropNewQueue::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

std::uint64_t DropNewQueue::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

void DropNewQueue::run() {
  std::unique_lock lock(mutex_);
  while (true) {
    // The condition also covers spurious wake-ups and lines pushed before the wait began. When
    // stopping with lines left, the loop goes on until the queue is empty.
    wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping and drained
    std::string line = std::move(queue_.front());
    queue_.pop_front();
    // The lock is released for the write, so a slow disk holds up this thread but not try_push.
    lock.unlock();
    write_(line);
    lock.lock();
  }
}

// Members are destroyed in reverse order, so queue must stay declared after file: its destructor
// joins the thread while the descriptor is still open. console and queue are null when that output
// is not in use.
struct Logger::Impl {
  Filter filter;
  std::unique_ptr<spdlog::sinks::ansicolor_sink<spdlog::details::console_mutex>> console;
  std::mutex file_mutex;  // the file formatter keeps per-call state
  std::unique_ptr<spdlog::formatter> file_format;
  UniqueFd file;
  std::unique_ptr<DropNewQueue> queue;  // stopped before `file` closes
};

Logger::Logger(Options o) : impl_(std::make_unique<Impl>()) {
  impl_->filter = std::move(o.filter);
  if (o.console) {
    impl_->console = std::make_unique<spdlog::sinks::ansicolor_sink<spdlog::details::console_mutex>>(
        o.console, o.colour ? spdlog::color_mode::always : spdlog::color_mode::never);
    impl_->console->set_formatter(make_formatter());
  }
  impl_->file = std::move(o.file);
  if (impl_->file) {
    impl_->file_format = make_formatter();
    // The lambda gets the bare number, not ownership, and relies on the queue stopping before the
    // file is closed.
    int fd = impl_->file.get();
    impl_->queue = std::make_unique<DropNewQueue>(o.capacity, [fd](std::string_view line) {
      // A failed write never reaches the code that logs.
      (void)write_all(fd, line);
    });
  }
}

Logger::~Logger() { stop_file(); }

// Records marked always bypass the filter. A record whose destination is not Everywhere goes to
// the console at most.
void Logger::write(const log::Record& record) {
  if (!record.always && !impl_->filter.enabled(record.level, record.target)) return;
  std::string body = record_body(record);
  // log_msg holds a view of body, not a copy, so body has to outlive both outputs below.
  spdlog::details::log_msg msg(spdlog::source_loc{}, "", to_spdlog(record.level), body);
  if (impl_->console) impl_->console->log(msg);
  if (impl_->queue && record.destination == log::Destination::Everywhere) {
    spdlog::memory_buf_t buf;
    {
      // Held for the formatting alone. The console sink has its own mutex, and the queue locks for
      // itself.
      std::lock_guard lock(impl_->file_mutex);
      impl_->file_format->format(msg, buf);
    }
    impl_->queue->try_push(std::string(buf.data(), buf.size()));
  }
}

// Drains the queue first, then syncs and closes the file. The queue object remains, so records
// written later are refused and counted as dropped, while the console keeps working. The
// destructor can therefore call this again after an explicit stop.
void Logger::stop_file() {
  if (!impl_->queue) return;
  impl_->queue->stop();
  std::lock_guard lock(impl_->file_mutex);
  if (impl_->file) {
    ::fsync(impl_->file.get());
    impl_->file.reset();
  }
}

}  // namespace halvi::logging

namespace halvi {

// Succeeds at most once per process. The flag is set on entry and not cleared on failure, so a
// call after a failed first attempt is refused as well. The exchange lets just one of several
// concurrent callers through.
Result<LoggingGuard> start_logging(const std::filesystem::path& log_dir) {
  static std::atomic<bool> STARTED{false};
  if (STARTED.exchange(true)) return fail("logging already initialized");

  if (auto made = create_dir_all(log_dir, PRIVATE_DIR_MODE); !made)
    return fail("failed to create log directory: " + made.error());
  const auto now = std::chrono::system_clock::now();
  logging::prune_log_dir(log_dir, now - logging::RETENTION);

  const auto file = log_dir / logging::log_file_name(now);
  UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) return fail("failed to create log file: " + os_error_text(errno));
  // A file left by an earlier start in the same second keeps its old mode.
  ::fchmod(fd.get(), 0600);

  // Colour is turned off by any non-empty value; an empty NO_COLOR counts as unset.
  const char* no_color = std::getenv("NO_COLOR");
  const char* filter_value = std::getenv(logging::FILTER_VARIABLE);
  std::string filter_problem;
  logging::Logger::Options options{
      .filter = logging::Filter::choose(filter_value, &filter_problem),
      .colour = !(no_color && *no_color),
      .console = stderr,
      .file = std::move(fd),
  };
  // Shared between the sink and the returned guard, so the logger lives as long as either of them
  // holds it.
  auto logger = std::make_shared<logging::Logger>(std::move(options));
  auto previous = log::set_sink([logger](const log::Record& r) { logger->write(r); });
  // set_sink hands back what it replaced, so a sink installed by someone else is noticed only
  // after the swap. Putting it back releases this logger, and the start fails.
  if (previous) {
    log::set_sink(std::move(previous));
    return fail("failed to set global default subscriber: another log sink is already installed");
  }
  // Reported only now, because before the sink was installed this warning would not have reached
  // the new log. A problem is recorded only for a non-null filter_value, so the pointer can be
  // used here.
  if (!filter_problem.empty())
    log::warn("halvi_lib", std::string("Ignoring ") + logging::FILTER_VARIABLE + ", using the default filter",
              {{"value", filter_value}, {"error", filter_problem}, {"default", logging::DEFAULT_FILTER}});
  return LoggingGuard(logger);
}

}  // namespace halvi
