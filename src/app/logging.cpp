// Console and daily-file logging: level filter, queued file sink, removal of old log files.
#include "app/logging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <thread>
#include <mutex>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <spdlog/details/log_msg_buffer.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/daily_file_sink.h>
#include <spdlog/spdlog.h>

#include "support/fs.hpp"
#include "support/lowercase.hpp"

namespace app::logging {

namespace fs = std::filesystem;

namespace {

// The message goes in through %*, which escapes control characters: a file name or a deep
// link must not start a forged line or drive the terminal that shows the log.
constexpr const char* LINE_PATTERN = "[%Y-%m-%d %H:%M:%S.%e] [%^%l%$] [%n] %*";

// Serves the %* flag of LINE_PATTERN. Each payload byte is either copied or written as a visible
// escape, so one log call stays one line in both the console and the file.
class EscapedMessage final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    static constexpr char hex[] = "0123456789abcdef";
    const auto* data = reinterpret_cast<const unsigned char*>(msg.payload.data());
    for (std::size_t i = 0; i < msg.payload.size(); ++i) {
      const unsigned char c = data[i];
      // C1 controls arrive in UTF-8 as 0xC2 0x80..0x9F.
      const bool c1 = c == 0xC2 && i + 1 < msg.payload.size() && data[i + 1] >= 0x80 && data[i + 1] <= 0x9F;
      // Bytes from 0x80 up pass through unless they form a C1 pair, which keeps ordinary UTF-8
      // text readable. Tab is the one control character let through.
      if ((c >= 0x20 && c != 0x7f && !c1) || c == '\t') {
        dest.push_back(static_cast<char>(c));
        continue;
      }
      // For a C1 pair the index moves on to the second byte, so the pair gives one escape: 0xC2
      // 0x9B becomes \x9b. Without that step the second byte would be looked at again and copied
      // raw.
      const unsigned char code = c1 ? data[++i] : c;
      const char* named = code == '\n' ? "\\n" : code == '\r' ? "\\r" : nullptr;
      if (named != nullptr) {
        dest.append(named, named + 2);
      } else {
        // High four bits first, then the low four: ESC, 0x1B, picks hex[1] and hex[11] and comes
        // out as \x1b.
        const char text[4] = {'\\', 'x', hex[code >> 4], hex[code & 0xF]};
        dest.append(text, text + 4);
      }
    }
  }
  // spdlog clones a formatter together with its custom flags. This one has no state, so a new
  // object is a full copy.
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<EscapedMessage>();
  }
};

// The flag is added before set_pattern because the pattern is compiled there, with the flags known
// at that moment. A sink owns its formatter, so every call builds a new one.
std::unique_ptr<spdlog::formatter> line_formatter() {
  auto formatter = std::make_unique<spdlog::pattern_formatter>();
  formatter->add_flag<EscapedMessage>('*').set_pattern(LINE_PATTERN);
  return formatter;
}
constexpr const char* DEFAULT_TARGET = "velk_code";

// Lines for the daily file are queued by the logging thread and written by a worker thread
// of their own, so logging never waits for the disk.
class QueuedFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // The thread starts in the constructor's body, when the mutex, condition variable and queue that
  // drain() uses are already built.
  explicit QueuedFileSink(std::shared_ptr<spdlog::sinks::sink> file) : file_(std::move(file)) {
    worker_ = std::thread([this] { drain(); });
  }
  ~QueuedFileSink() override { close(); }

  // Writes what is queued and stops the worker thread; later lines are dropped.
  void close() {
    {
      // The flag changes under the queue's mutex, so the worker cannot miss it between testing its
      // condition and going to sleep. A second close, from the destructor after a release, returns
      // here.
      std::lock_guard lock(queue_mutex_);
      if (stopping_) return;
      stopping_ = true;
    }
    queue_cv_.notify_all();
    // Joined with the mutex free, since drain() needs it to take the last lines.
    if (worker_.joinable()) worker_.join();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    {
      std::lock_guard lock(queue_mutex_);
      if (stopping_) return;
      // A log_msg only refers to the caller's text, which may be gone before the worker writes it;
      // log_msg_buffer holds a copy.
      queue_.emplace_back(msg);
    }
    queue_cv_.notify_one();
  }
  // Loggers here flush after every line, so this must not wait for the disk; drain() flushes the
  // file after each batch.
  void flush_() override {}

 private:
  void drain() {
    std::unique_lock lock(queue_mutex_);
    for (;;) {
      queue_cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping and nothing left
      std::deque<spdlog::details::log_msg_buffer> batch;
      // The whole queue is taken in one swap, so the mutex is held briefly and loggers can add
      // lines while the batch is being written.
      batch.swap(queue_);
      lock.unlock();
      for (const auto& msg : batch) {
        // An exception leaving the thread would end the process. Caught for each message, a failed
        // write costs that line and the rest of the batch is still tried.
        try {
          file_->log(msg);
        } catch (const std::exception&) {
        }
      }
      try {
        file_->flush();
      } catch (const std::exception&) {
      }
      lock.lock();
    }
  }

  std::shared_ptr<spdlog::sinks::sink> file_;
  std::mutex queue_mutex_;
  std::condition_variable queue_cv_;
  std::deque<spdlog::details::log_msg_buffer> queue_;
  bool stopping_ = false;
  std::thread worker_;
};

// What init() sets up and target() reads later, so that loggers made afterwards share the same
// sinks and filter. The mutex guards both.
struct Installed {
  std::mutex mutex;
  LogFilter filter;
  std::vector<spdlog::sink_ptr> sinks;
};

Installed& installed() {
  static Installed* value = new Installed();  // lives until the process ends
  return *value;
}

// Blanks are dropped and case is ignored, so " Warning" reads as warn. An unknown word gives
// nullopt, and parse_filter then leaves that entry out.
std::optional<spdlog::level::level_enum> read_level(std::string_view text) {
  std::string lower;
  for (char c : text) {
    if (c != ' ' && c != '\t') lower.push_back(c);
  }
  lower = support::text::to_lower_ascii(lower);
  if (lower == "warning") lower = "warn";
  if (lower == "error") lower = "err";
  static const std::pair<const char*, spdlog::level::level_enum> names[] = {
      {"trace", spdlog::level::trace}, {"debug", spdlog::level::debug},
      {"info", spdlog::level::info},   {"warn", spdlog::level::warn},
      {"err", spdlog::level::err},     {"critical", spdlog::level::critical},
      {"off", spdlog::level::off}};
  for (const auto& [name, level] : names) {
    if (lower == name) return level;
  }
  return std::nullopt;
}

// Names match exactly: an entry for "net" does not cover "net.http", which gets the global level.
spdlog::level::level_enum level_for(const LogFilter& filter, const std::string& name) {
  auto it = filter.targets.find(name);
  return it == filter.targets.end() ? filter.global : it->second;
}

}  // namespace

std::size_t cleanup_old_logs(const fs::path& dir, fs::file_time_type now) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    std::fprintf(stderr, "Failed to read logs directory for cleanup: %s\n", ec.message().c_str());
    return 0;
  }
  std::size_t removed = 0;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path& path = it->path();
    if (path.extension() != ".log") continue;
    std::error_code entry_ec;
    const auto modified = fs::last_write_time(path, entry_ec);
    // A file dated after `now` is kept, as is one whose time cannot be read.
    if (entry_ec || modified > now) continue;
    if (now - modified > LOG_MAX_AGE && fs::remove(path, entry_ec) && !entry_ec) ++removed;
  }
  if (removed > 0) std::printf("Cleaned up %zu old log file(s)\n", removed);
  std::fflush(stdout);
  return removed;
}

// "velk_code=debug,net=loud" gives one target, velk_code at debug, because "loud" is no level.
// When a name comes twice, the later valid entry wins.
LogFilter parse_filter(const char* value) {
  LogFilter filter;
  if (value == nullptr) return filter;
  std::string_view rest(value);
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    const auto eq = item.find('=');
    if (eq == std::string_view::npos) continue;  // a plain level: INFO stays in force
    std::string name(item.substr(0, eq));
    while (!name.empty() && name.back() == ' ') name.pop_back();
    while (!name.empty() && name.front() == ' ') name.erase(name.begin());
    if (name.empty()) continue;
    if (auto level = read_level(item.substr(eq + 1))) filter.targets[name] = *level;
  }
  return filter;
}

Guard::Guard(std::shared_ptr<spdlog::sinks::sink> file_sink) : file_sink_(std::move(file_sink)) {}

Guard::~Guard() { release(); }

// Does nothing when there is no file sink, and may be called again. Loggers still hold the sink
// afterwards, but their lines then reach only the console.
void Guard::release() {
  if (auto sink = std::dynamic_pointer_cast<QueuedFileSink>(file_sink_)) sink->close();
}

Setup init(const Options& options) {

  // The logs name the user's e-mail and repositories: the folder and its files are the
  // user's alone, whatever the umask.
  std::error_code ec;
  bool available = support::fs::create_private_dir(options.dir).ok() && fs::is_directory(options.dir, ec) && !ec;
  if (!available) {
    std::fprintf(stderr, "Warning: Log directory not available. Logging to stdout only.\n");
  }

  std::shared_ptr<QueuedFileSink> file_sink;
  if (available) {
    cleanup_old_logs(options.dir, fs::file_time_type::clock::now());
    try {
      spdlog::file_event_handlers private_files;
      // Made 0600 before the sink opens it, so the file never exists with a wider mode.
      private_files.before_open = [](const spdlog::filename_t& name) {
        // The mode given to open counts only for a file it creates, so fchmod also narrows one
        // left from an earlier run.
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) {
          ::fchmod(fd, 0600);
          ::close(fd);
        }
      };
      private_files.after_open = [](const spdlog::filename_t&, std::FILE* file) {
        if (file != nullptr) ::fchmod(::fileno(file), 0600);
      };
      // A new file starts at midnight (0, 0). It is not truncated, so a restart on the same day
      // appends, and the last 0 sets no limit on the number of files.
      auto daily = std::make_shared<spdlog::sinks::daily_file_format_sink_mt>(
          (options.dir / (std::string(DAILY_PREFIX) + ".%Y-%m-%d")).string(), 0, 0, false, 0, private_files);
      // The formatter belongs on the inner sink: the queue passes messages on unformatted, and
      // they keep the time they were logged rather than written.
      daily->set_formatter(line_formatter());
      file_sink = std::make_shared<QueuedFileSink>(daily);
    } catch (const std::exception&) {
      std::fprintf(stderr, "Warning: Failed to create file appender. Logging to stdout only.\n");
    }
  }

  auto console = std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>(
      spdlog::color_mode::always);
  console->set_formatter(line_formatter());

  auto& state = installed();
  {
    std::lock_guard lock(state.mutex);
    state.filter = parse_filter(options.filter ? options.filter->c_str() : nullptr);
    state.sinks = {console};
    if (file_sink) state.sinks.push_back(file_sink);
    auto logger =
        std::make_shared<spdlog::logger>(DEFAULT_TARGET, state.sinks.begin(), state.sinks.end());
    logger->set_level(level_for(state.filter, DEFAULT_TARGET));
    // Frees the name in spdlog's registry for the new logger, which target() then also returns for
    // this name.
    spdlog::drop(DEFAULT_TARGET);
    spdlog::set_default_logger(logger);
    spdlog::flush_on(spdlog::level::trace);
  }

  spdlog::info("Ostrel logging initialized - logs dir: \"{}\" (file logging: {})",
               options.dir.string(), file_sink != nullptr);
  return Setup{Guard(file_sink), file_sink != nullptr, options.dir};
}

// Call init() first: a logger takes its sinks when it is made, and later calls return that same
// logger.
std::shared_ptr<spdlog::logger> target(const std::string& name) {
  auto& state = installed();
  // Held from lookup to registration, because register_logger throws on a name already present and
  // two threads could both find it missing.
  std::lock_guard lock(state.mutex);
  if (auto existing = spdlog::get(name)) return existing;
  auto logger = std::make_shared<spdlog::logger>(name, state.sinks.begin(), state.sinks.end());
  logger->set_level(level_for(state.filter, name));
  logger->flush_on(spdlog::level::trace);
  spdlog::register_logger(logger);
  return logger;
}

}  // namespace app::logging
