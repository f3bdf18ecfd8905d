// Console and daily-file logging: level filter, queued file sink, removal of old log files.
#include "support/logging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <spdlog/details/log_msg_buffer.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "support/fs.hpp"
#include "support/lowercase.hpp"
#include "support/visible.hpp"
#include "support/workers.hpp"

namespace support::logging {

namespace fs = std::filesystem;

namespace {

// The message goes in through %*, which escapes control characters: a file name or a deep
// link must not start a forged line or drive the terminal that shows the log.
constexpr const char* LINE_PATTERN = "[%Y-%m-%d %H:%M:%S.%e] [%^%l%$] [%n] %*";

class EscapedMessage final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    support::text::append_visible(std::string_view(msg.payload.data(), msg.payload.size()), dest);
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<EscapedMessage>();
  }
};

std::unique_ptr<spdlog::formatter> line_formatter() {
  auto formatter = std::make_unique<spdlog::pattern_formatter>();
  formatter->add_flag<EscapedMessage>('*').set_pattern(LINE_PATTERN);
  return formatter;
}
constexpr const char* DEFAULT_TARGET = "velk_code";

// Lines for the daily file are queued by the logging thread and written by a job of their own
// on a kept thread, so logging never waits for the disk.
class QueuedFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit QueuedFileSink(std::shared_ptr<spdlog::sinks::sink> file) : file_(std::move(file)) {
    writer_ = support::workers::start("velk-log-file", [this] { drain(); });
  }
  ~QueuedFileSink() override { close(); }

  // Keeps the worker from the file until release_hold(), once what was queued before the call
  // is written: those lines belong to the file as it was.
  void hold() {
    std::unique_lock lock(queue_mutex_);
    const std::uint64_t before = queued_;
    queue_cv_.wait(lock, [&] { return stopping_ || (written_ >= before && !writing_); });
    ++held_;
  }
  void release_hold() {
    {
      std::lock_guard lock(queue_mutex_);
      --held_;
    }
    queue_cv_.notify_all();
  }

  // Writes what is queued and waits for the writer's end; later lines are dropped.
  void close() {
    {
      std::lock_guard lock(queue_mutex_);
      if (stopping_) return;
      stopping_ = true;
    }
    queue_cv_.notify_all();
    writer_.wait();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    {
      std::lock_guard lock(queue_mutex_);
      if (stopping_) return;
      queue_.emplace_back(msg);
      ++queued_;
    }
    queue_cv_.notify_all();  // a holder waits on the same condition: it must not take the wake-up
  }
  void flush_() override {}

 private:
  void drain() {
    std::unique_lock lock(queue_mutex_);
    for (;;) {
      queue_cv_.wait(lock, [&] { return stopping_ || (held_ == 0 && !queue_.empty()); });
      if (queue_.empty()) return;  // stopping and nothing left
      std::deque<spdlog::details::log_msg_buffer> batch;
      batch.swap(queue_);
      writing_ = true;
      lock.unlock();
      for (const auto& msg : batch) {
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
      writing_ = false;
      written_ += batch.size();
      queue_cv_.notify_all();
    }
  }

  std::shared_ptr<spdlog::sinks::sink> file_;
  std::mutex queue_mutex_;
  std::condition_variable queue_cv_;
  std::deque<spdlog::details::log_msg_buffer> queue_;
  bool stopping_ = false;
  int held_ = 0;          // FileHold scopes open
  bool writing_ = false;  // the worker writes a batch
  std::uint64_t queued_ = 0;   // lines queued so far
  std::uint64_t written_ = 0;  // of them, lines the worker has been through
  support::workers::Started writer_;
};

// The daily files, written by the queue's worker thread. A file is opened beneath its folder
// without following a link, and used only when it is a regular file of this user with no other
// name: the folder's parent may have stood open to other users, who could have left a link to
// the user's own files in its place. A day's file stops growing at its cap, with one line
// saying so; a file removed meanwhile (a sign-out removes the folder) is made again.
class PrivateDailyFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  PrivateDailyFileSink(fs::path dir, std::uint64_t max_bytes) : dir_(std::move(dir)), max_bytes_(max_bytes) {}

  // Opens today's file now, so that a folder that cannot hold it is known at start.
  support::Status open_today() {
    std::lock_guard lock(mutex_);
    return open_for(std::chrono::system_clock::now());
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // A clock set back after running ahead must not leave today's lines in a later day's file.
    if (msg.time >= next_day_ || msg.time < day_start_) {
      write_pending();
      file_ = support::fs::Fd();
    }
    // Once per batch: has the file lost its name since?
    if (!checked_ && file_.valid()) {
      struct stat st {};
      if (::fstat(file_.get(), &st) != 0 || st.st_nlink == 0) {
        write_pending();
        file_ = support::fs::Fd();
      }
    }
    checked_ = true;
    if (!file_.valid()) {
      if (open_failed_) return;  // tried in this batch already
      if (auto opened = open_for(msg.time); !opened.ok()) {
        open_failed_ = true;
        report(opened.error().message());
        return;
      }
    }
    if (capped_) return;
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    if (written_ + pending_.size() + line.size() > max_bytes_) {
      capped_ = true;
      note_cap(msg.time, fmt::format("Log capped: today's file reached its limit of {} bytes; later lines today go "
                                     "to the console only",
                                     max_bytes_));
      return;
    }
    pending_.append(line.data(), line.data() + line.size());
    if (pending_.size() >= kWriteAt) write_pending();
  }

  void flush_() override {
    write_pending();
    checked_ = false;
    open_failed_ = false;
  }

 private:
  static constexpr std::size_t kWriteAt = 64 * 1024;

  // Opens the file of the day `when` falls in.
  support::Status open_for(spdlog::log_clock::time_point when) {
    file_ = support::fs::Fd();
    const std::time_t t = spdlog::log_clock::to_time_t(when);
    std::tm day{};
    ::localtime_r(&t, &day);
    std::tm start = day;
    start.tm_hour = start.tm_min = start.tm_sec = 0;
    start.tm_isdst = -1;
    std::tm next = start;
    next.tm_mday += 1;
    day_start_ = spdlog::log_clock::from_time_t(std::mktime(&start));
    next_day_ = spdlog::log_clock::from_time_t(std::mktime(&next));
    const std::string name = fmt::format("{}.{:04}-{:02}-{:02}", DAILY_PREFIX, day.tm_year + 1900,
                                         day.tm_mon + 1, day.tm_mday);
    // The folder is made again when a sign-out removed it.
    VELK_TRY(support::fs::create_private_dir(dir_));
    const support::fs::Fd folder(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat own {};
    if (!folder.valid() || ::fstat(folder.get(), &own) != 0 || own.st_uid != ::geteuid()) {
      return support::make_error("the log folder {} is not this user's own", dir_.string());
    }
    support::fs::Fd fd(::openat(folder.get(), name.c_str(),
                                O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC,
                                0600));
    if (!fd.valid()) {
      return support::make_error("cannot open the log file {}: {}", (dir_ / name).string(), std::strerror(errno));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
      return support::make_error("cannot read the log file {}: {}", (dir_ / name).string(), std::strerror(errno));
    }
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) {
      return support::make_error("the log file {} is not a file of this user's own", (dir_ / name).string());
    }
    if ((st.st_mode & 07777) != 0600) ::fchmod(fd.get(), 0600);
    file_ = std::move(fd);
    written_ = static_cast<std::uint64_t>(st.st_size);
    // A restart on a day whose file is full adds only the line that says so.
    capped_ = written_ >= max_bytes_;
    if (capped_) {
      note_cap(when, fmt::format("Log capped: today's file reached its limit of {} bytes earlier today; lines of "
                                 "this run today go to the console only",
                                 max_bytes_));
    }
    return support::ok_status();
  }

  // The one line past the cap: why the file ends here.
  void note_cap(spdlog::log_clock::time_point when, const std::string& text) {
    const spdlog::details::log_msg notice(when, spdlog::source_loc{}, DEFAULT_TARGET, spdlog::level::warn, text);
    formatter_->format(notice, pending_);
    write_pending();
  }

  void write_pending() {
    if (pending_.size() == 0) return;
    if (file_.valid()) {
      const char* data = pending_.data();
      std::size_t left = pending_.size();
      while (left > 0) {
        const ssize_t n = ::write(file_.get(), data, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          report(fmt::format("cannot write the log file: {}", std::strerror(errno)));
          break;
        }
        data += n;
        left -= static_cast<std::size_t>(n);
      }
      written_ += pending_.size() - left;
    }
    pending_.clear();
  }

  // On standard error, once per distinct failure: the log itself is what failed.
  void report(const std::string& what) {
    if (what == last_report_) return;
    last_report_ = what;
    std::fprintf(stderr, "Warning: %s\n", support::text::visible(what).c_str());
  }

  const fs::path dir_;
  const std::uint64_t max_bytes_;
  support::fs::Fd file_;
  spdlog::log_clock::time_point day_start_{};
  spdlog::log_clock::time_point next_day_{};
  std::uint64_t written_ = 0;
  bool capped_ = false;
  bool checked_ = false;
  bool open_failed_ = false;
  spdlog::memory_buf_t pending_;
  std::string last_report_;
};

struct Installed {
  std::mutex mutex;
  LogFilter filter;
  std::vector<spdlog::sink_ptr> sinks;
  std::shared_ptr<QueuedFileSink> file;
};

Installed& installed() {
  static Installed* value = new Installed();  // lives until the process ends
  return *value;
}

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

spdlog::level::level_enum level_for(const LogFilter& filter, const std::string& name) {
  auto it = filter.targets.find(name);
  return it == filter.targets.end() ? filter.global : it->second;
}

}  // namespace

bool is_log_file_name(std::string_view name) {
  if (name.size() > 4 && name.ends_with(".log")) return true;
  // The daily files this process writes: "ostrel.log." and a date.
  constexpr std::string_view kDate = "dddd-dd-dd";
  const std::string daily = std::string(DAILY_PREFIX) + ".";
  if (name.size() != daily.size() + kDate.size() || !name.starts_with(daily)) return false;
  const std::string_view date = name.substr(daily.size());
  for (std::size_t i = 0; i < kDate.size(); ++i) {
    const bool digit = date[i] >= '0' && date[i] <= '9';
    if (kDate[i] == 'd' ? !digit : date[i] != kDate[i]) return false;
  }
  return true;
}

std::size_t remove_old_logs(const fs::path& dir, fs::file_time_type now, std::error_code& listing) {
  listing.clear();
  fs::directory_iterator it(dir, listing);
  if (listing) return 0;
  std::size_t removed = 0;
  std::error_code ec;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path& path = it->path();
    if (!is_log_file_name(path.filename().string())) continue;
    std::error_code entry_ec;
    if (!it->is_regular_file(entry_ec) || it->is_symlink(entry_ec) || entry_ec) continue;
    const auto modified = fs::last_write_time(path, entry_ec);
    if (entry_ec || modified > now) continue;
    if (now - modified > LOG_MAX_AGE && fs::remove(path, entry_ec) && !entry_ec) ++removed;
  }
  return removed;
}

std::size_t cleanup_old_logs(const fs::path& dir, fs::file_time_type now) {
  std::error_code listing;
  const std::size_t removed = remove_old_logs(dir, now, listing);
  if (listing) {
    std::fprintf(stderr, "Failed to read logs directory for cleanup: %s\n", listing.message().c_str());
    return 0;
  }
  return removed;
}

LogFilter parse_filter(const char* value) {
  LogFilter filter;
  if (value == nullptr) return filter;
  std::string_view rest(value);
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    const auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      // A plain level sets every target's level; unreadable text changes nothing.
      if (auto level = read_level(item)) filter.global = *level;
      continue;
    }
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

void Guard::release() {
  if (auto sink = std::dynamic_pointer_cast<QueuedFileSink>(file_sink_)) sink->close();
}

Setup init(const Options& options) {

  // The logs name the user's e-mail and repositories: the folder and its files are the
  // user's alone, whatever the umask. The application's folder above it too: other users who
  // may write there can put a folder of their own, or a link, in the place of the logs.
  support::Status made = options.app_dir.empty() ? support::ok_status()
                                                 : support::fs::create_private_dir(options.app_dir);
  if (made.ok()) made = support::fs::create_private_dir(options.dir);
  const bool available = made.ok();
  if (!available) {
    std::fprintf(stderr, "%s\n", support::text::visible(made.error().message()).c_str());
    std::fprintf(stderr, "Warning: Log directory not available. Logging to stdout only.\n");
  }

  std::shared_ptr<QueuedFileSink> file_sink;
  std::size_t removed = 0;
  if (available) {
    removed = cleanup_old_logs(options.dir, fs::file_time_type::clock::now());
    auto daily = std::make_shared<PrivateDailyFileSink>(options.dir, options.max_daily_bytes);
    daily->set_formatter(line_formatter());
    if (auto opened = daily->open_today(); opened.ok()) {
      file_sink = std::make_shared<QueuedFileSink>(daily);
    } else {
      std::fprintf(stderr, "%s\n", support::text::visible(opened.error().message()).c_str());
      std::fprintf(stderr, "Warning: Failed to create file appender. Logging to stdout only.\n");
    }
  }

  // Colours only for a person at a terminal: a file, a pipe or a service's journal gets plain
  // lines, and NO_COLOR (set and not empty) turns them off everywhere.
  const char* no_color = std::getenv("NO_COLOR");
  auto console = std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>(
      no_color != nullptr && *no_color != '\0' ? spdlog::color_mode::never : spdlog::color_mode::automatic);
  console->set_formatter(line_formatter());

  auto& state = installed();
  {
    std::lock_guard lock(state.mutex);
    state.filter = parse_filter(options.filter ? options.filter->c_str() : nullptr);
    state.sinks = {console};
    if (file_sink) state.sinks.push_back(file_sink);
    state.file = file_sink;
    auto logger =
        std::make_shared<spdlog::logger>(DEFAULT_TARGET, state.sinks.begin(), state.sinks.end());
    logger->set_level(level_for(state.filter, DEFAULT_TARGET));
    spdlog::drop(DEFAULT_TARGET);
    spdlog::set_default_logger(logger);
    spdlog::flush_on(spdlog::level::trace);
  }

  // The first line names what runs, for a report of a problem.
  if (!options.version.empty()) spdlog::info("Velk Code {} starting (process {})", options.version, ::getpid());
  spdlog::info("Ostrel logging initialized - logs dir: \"{}\" (file logging: {})",
               options.dir.string(), file_sink != nullptr);
  if (removed > 0) spdlog::info("Cleaned up {} old log file(s)", removed);
  return Setup{Guard(file_sink), file_sink != nullptr, options.dir};
}

FileHold::FileHold() {
  auto& state = installed();
  std::lock_guard lock(state.mutex);
  sink_ = state.file;
  if (sink_) std::static_pointer_cast<QueuedFileSink>(sink_)->hold();
}

FileHold::~FileHold() {
  if (sink_) std::static_pointer_cast<QueuedFileSink>(sink_)->release_hold();
}

void to_file_only(spdlog::level::level_enum level, std::string_view text) {
  std::shared_ptr<QueuedFileSink> file;
  {
    auto& state = installed();
    std::lock_guard lock(state.mutex);
    if (level < level_for(state.filter, DEFAULT_TARGET)) return;
    file = state.file;
  }
  if (!file) return;
  const spdlog::details::log_msg msg(spdlog::source_loc{}, DEFAULT_TARGET, level, text);
  try {
    file->log(msg);
  } catch (const std::exception&) {
  }
}

std::shared_ptr<spdlog::logger> target(const std::string& name) {
  auto& state = installed();
  std::lock_guard lock(state.mutex);
  if (auto existing = spdlog::get(name)) return existing;
  auto logger = std::make_shared<spdlog::logger>(name, state.sinks.begin(), state.sinks.end());
  logger->set_level(level_for(state.filter, name));
  logger->flush_on(spdlog::level::trace);
  spdlog::register_logger(logger);
  return logger;
}

}  // namespace support::logging
