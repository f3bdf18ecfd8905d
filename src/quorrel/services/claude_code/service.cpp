// Agent child process sessions: start, input, output relay as chunks, stop and reap.
#include "quorrel/services/claude_code/service.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <thread>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "support/fs.hpp"
#include "support/ids.hpp"
#include "support/json.hpp"
#include "support/memory.hpp"
#include "support/process.hpp"
#include "support/text.hpp"
#include "support/utf8.hpp"

extern char** environ;

namespace quorrel::services::claude_code {

using nlohmann::json;
using nlohmann::ordered_json;
using support::Error;
using support::Result;
using support::Status;

namespace {

constexpr std::size_t kReadBuffer = 8192;
// The longest output line taken from the agent, as for socket lines; longer ones are skipped.
constexpr std::size_t kMaxLine = std::size_t{64} << 20;
// A line buffer above this size is freed once its line is handled.
constexpr std::size_t kKeptCapacity = std::size_t{1} << 20;
// How long a stop waits for the stopped session's readers to see the end of their pipes.
constexpr auto kReaderDrain = std::chrono::seconds(2);

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

std::string errno_text(int err) { return std::strerror(err); }

// Splits a pipe into lines through one buffer; a line feed and a carriage return before it
// are removed. The last line may lack its line feed. A line longer than kMaxLine is never
// held whole: it is read past and reported as too long, so one runaway line cannot take
// several times its size in memory.
class LineReader {
 public:
  enum class Got { line, too_long, eof, error };

  explicit LineReader(int fd, std::size_t max_line = kMaxLine) : fd_(fd), max_line_(max_line) {}

  Got next(std::string& line, int& err) {
    // A large line handled last time gives its memory back before the next one is read.
    if (line.capacity() > kKeptCapacity) std::string().swap(line);
    if (pending_.capacity() > kKeptCapacity && pending_.size() < kKeptCapacity / 2) pending_.shrink_to_fit();
    for (;;) {
      if (auto nl = pending_.find('\n', scanned_); nl != std::string::npos) {
        const bool skipped = skipping_;
        skipping_ = false;
        // The line takes the buffer over rather than copy it; the short rest stays behind.
        std::string rest = pending_.substr(nl + 1);
        line.swap(pending_);
        line.resize(nl);
        pending_ = std::move(rest);
        scanned_ = 0;
        if (skipped) {
          std::string().swap(line);
          return Got::too_long;
        }
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return Got::line;
      }
      scanned_ = pending_.size();
      if (skipping_) {
        // Nothing of a line being skipped is kept.
        pending_.clear();
        scanned_ = 0;
      } else if (pending_.size() > max_line_) {
        // Read past the rest of this line; only its end is looked for from here on.
        std::string().swap(pending_);
        scanned_ = 0;
        skipping_ = true;
      }
      if (eof_) {
        if (skipping_) {
          skipping_ = false;
          return Got::too_long;
        }
        if (pending_.empty()) return Got::eof;
        line = std::move(pending_);
        pending_.clear();
        scanned_ = 0;
        return Got::line;
      }
      char buf[kReadBuffer];
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        err = errno;
        return Got::error;
      }
      if (n == 0) {
        eof_ = true;
        continue;
      }
      pending_.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  std::size_t max_line_;
  std::string pending_;
  std::size_t scanned_ = 0;
  bool eof_ = false;
  bool skipping_ = false;
};

// Counts the reader threads of one child still running, so a stop can let them finish.
struct ReaderLatch {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;

  void done() {
    {
      std::lock_guard lock(mu);
      --running;
    }
    cv.notify_all();
  }
  void wait_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, limit, [this] { return running == 0; });
  }
};

}  // namespace

// What the agent last wrote on its error output, kept for the report of a failed end. The
// stdout reader waits (bounded) for the stderr reader to finish before it reads the tail.
struct AgentStderrTail {
  static constexpr std::size_t kLines = 10;
  static constexpr std::size_t kLineBytes = 1000;

  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> lines;
  bool finished = false;

  void add(std::string_view line) {
    std::lock_guard lock(mu);
    if (lines.size() == kLines) lines.pop_front();
    lines.emplace_back(support::text::truncate_bytes(line, kLineBytes));
  }
  void finish() {
    {
      std::lock_guard lock(mu);
      finished = true;
    }
    cv.notify_all();
  }
  // The last lines, joined by line feeds, once the error output has ended or the wait is over.
  std::string wait_and_take(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, limit, [this] { return finished; });
    std::string out;
    for (const auto& line : lines) {
      if (!out.empty()) out += '\n';
      out += line;
    }
    return out;
  }
};

namespace {

// Writes all bytes, without SIGPIPE when the agent has closed its input.
bool write_all(int fd, std::string_view bytes, int& err) {
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  bool ok = true;
  std::size_t off = 0;
  while (off < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      ok = false;
      break;
    }
    off += static_cast<std::size_t>(n);
  }
  if (!ok && err == EPIPE) {
    // The SIGPIPE raised for this thread is taken here, before the old mask comes back.
    const timespec zero{0, 0};
    ::sigtimedwait(&pipe_set, nullptr, &zero);
  }
  ::pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  return ok;
}

}  // namespace

// The running child with the write end of its input pipe.
class AgentProcess {
 public:
  AgentProcess(pid_t pid, int stdin_fd) : pid_(pid), stdin_fd_(stdin_fd) {}
  ~AgentProcess() { close_stdin(); }
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  pid_t pid() const { return pid_; }
  int stdin_fd() const { return stdin_fd_; }
  void close_stdin() {
    if (stdin_fd_ >= 0) ::close(stdin_fd_);
    stdin_fd_ = -1;
  }
  std::shared_ptr<ReaderLatch> readers = std::make_shared<ReaderLatch>();

 private:
  pid_t pid_;
  int stdin_fd_;
};

namespace {

struct Spawned {
  pid_t pid = -1;
  int in = -1;
  int out = -1;
  int err = -1;
};

void close_fds(std::initializer_list<int> fds) {
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
}

// Starts the program in its own process group (a kill reaches what the agent started too),
// its three standard streams on pipes.
Result<Spawned> spawn_agent(const std::vector<std::string>& argv, const std::string& cwd) {
  const auto exe = support::process::which(argv[0]);
  if (!exe) return Error(fmt::format("{}: {}", argv[0], errno_text(ENOENT)));
  for (const auto& arg : argv) {
    if (arg.find('\0') != std::string::npos) return Error("argument contains a NUL byte");
  }
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    const int e = errno;
    close_fds({in[0], in[1], out[0], out[1], err[0], err[1]});
    return Error(errno_text(e));
  }
  auto spawned = support::process::spawn_in_own_group(*exe, argv, environ, cwd, in[0], out[1], err[1]);
  close_fds({in[0], out[1], err[1]});
  if (!spawned.ok()) {
    close_fds({in[1], out[0], err[0]});
    return spawned.error();
  }
  return Spawned{spawned.value(), in[1], out[0], err[0]};
}

// Waits for the child; after a kill this returns at once.
void reap(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

json ClaudeCodeSession::to_json() const {
  return json{{"sessionId", session_id},
              {"projectRoot", project_root},
              {"isActive", is_active},
              {"totalInputTokens", total_input_tokens},
              {"totalOutputTokens", total_output_tokens},
              {"contextLimit", context_limit}};
}

channels::ClaudeCodeChunk ChunkFields::to_chunk() const {
  ordered_json j;
  j["type"] = type;
  if (content) j["content"] = *content;
  if (tool_name) j["toolName"] = *tool_name;
  if (tool_input) j["toolInput"] = ordered_json::parse(tool_input->dump());
  if (tool_output) j["toolOutput"] = *tool_output;
  if (request_id) j["requestId"] = *request_id;
  if (usage) {
    j["usage"] = ordered_json{{"inputTokens", usage->input_tokens}, {"outputTokens", usage->output_tokens}};
  }
  if (error) j["error"] = *error;
  if (tool_id) j["toolId"] = *tool_id;
  return channels::ClaudeCodeChunk{std::move(j)};
}

std::string input_line(std::string_view content) {
  ordered_json line;
  line["type"] = "user";
  line["message"] = ordered_json{{"role", "user"}, {"content", std::string(content)}};
  return support::json::dump(line);
}

// An agent's session id (a UUID here), or the empty id the agent is also started with.
static bool is_resumable_session_id(std::string_view id) {
  if (id.empty()) return true;
  if (id.size() > 200 || id.front() == '-') return false;
  return support::fs::is_safe_name_component(id);
}

bool is_question(std::string_view text) {
  return text.find('?') != std::string_view::npos && text.size() < 500;
}

ClaudeCodeService::ClaudeCodeService(support::Broadcast<channels::ClaudeCodeChunk> sender)
    : sender_(std::move(sender)) {}

ClaudeCodeService::~ClaudeCodeService() { stop_session(); }

Result<ClaudeCodeSession> ClaudeCodeService::start_session(
    const std::string& project_root, const std::optional<std::string>& resume_id) {
  // The id goes on the agent's command line: one that begins with "-" would be read as an
  // option of its own. The running session stays when the request is refused.
  if (resume_id && !is_resumable_session_id(*resume_id)) {
    return support::Error(
        "Invalid sessionId: a session id is letters, digits, '.', '_' and '-', and does not begin with '-'");
  }
  stop_session();

  struct stat st {};
  if (project_root.find('\0') != std::string::npos || ::stat(project_root.c_str(), &st) != 0) {
    return support::make_error("Project root does not exist: {}", project_root);
  }
  spdlog::info("Starting Claude Code session in: {}", project_root);

  std::vector<std::string> argv{"claude",        "--print",          "--output-format",
                                "stream-json",   "--input-format",   "stream-json",
                                "--permission-mode", "acceptEdits",  "--verbose"};
  if (resume_id) {
    argv.emplace_back("--resume");
    argv.push_back(*resume_id);
  }
  auto spawned = spawn_agent(argv, project_root);
  if (!spawned.ok()) {
    return Error("Failed to spawn claude CLI. Is it installed and in PATH?", spawned.error());
  }

  ClaudeCodeSession session;
  session.session_id = resume_id ? *resume_id : support::ids::uuid_v4();
  session.project_root = project_root;
  session.is_active = true;

  auto child = std::make_unique<AgentProcess>(spawned->pid, spawned->in);
  auto readers = child->readers;
  readers->running = 2;
  {
    std::lock_guard lock(process_mu_);
    process_ = std::move(child);
  }
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(slot_->mu);
    generation = next_generation_++;
    slot_->session = session;
    slot_->generation = generation;
    slot_->live = true;
  }

  auto tail = std::make_shared<AgentStderrTail>();
  std::thread([fd = spawned->out, sender = sender_, slot = slot_, pending = pending_, generation,
               readers, pid = spawned->pid, tail] {
    read_stdout(fd, sender, slot, pending, generation, pid, tail);
    readers->done();
  }).detach();
  std::thread([fd = spawned->err, readers, tail] {
    read_stderr(fd, tail);
    readers->done();
  }).detach();

  spdlog::info("Claude Code session started: {}", session.session_id);
  return session;
}

Status ClaudeCodeService::write_line(std::string_view content, const char* failure) {
  // The caller holds the process lock.
  std::string line = input_line(content);
  spdlog::debug("Sending to Claude Code stdin: {}", support::text::truncate_bytes(line, 200));
  line.push_back('\n');
  int err = 0;
  if (process_->stdin_fd() < 0) err = EBADF;
  if (err != 0 || !write_all(process_->stdin_fd(), line, err)) {
    return Error(failure, Error(errno_text(err)));
  }
  return support::ok_status();
}

Status ClaudeCodeService::send_message(std::string_view message) {
  std::lock_guard lock(process_mu_);
  if (!process_) return Error("No active Claude Code session");
  VELK_TRY(write_line(message, "Failed to write to Claude Code stdin"));
  spdlog::debug("Sent message to Claude Code: {}", support::text::truncate_bytes(message, 100));
  return support::ok_status();
}

Status ClaudeCodeService::answer_question(const std::string& request_id, std::string_view answer) {
  bool known = false;
  {
    std::lock_guard lock(pending_->mu);
    known = pending_->questions.erase(request_id) > 0;
  }
  if (!known) spdlog::warn("No pending question found with request_id: {}", request_id);
  std::lock_guard lock(process_mu_);
  if (!process_) return Error("No active Claude Code session");
  VELK_TRY(write_line(answer, "Failed to write answer to Claude Code stdin"));
  spdlog::debug("Sent answer to Claude Code question: {}", request_id);
  return support::ok_status();
}

void ClaudeCodeService::stop_session() {
  std::lock_guard lock(process_mu_);
  std::unique_ptr<AgentProcess> child = std::move(process_);
  {
    // From here on the stopped session's readers neither change the slot nor send.
    std::lock_guard slot_lock(slot_->mu);
    slot_->live = false;
  }
  if (child) {
    spdlog::info("Stopping Claude Code session");
    child->close_stdin();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const pid_t pid = child->pid();
    pid_t r;
    do {
      r = ::waitpid(pid, nullptr, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
      spdlog::warn("Error checking Claude Code process status: {}", errno_text(errno));
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
    } else if (r == 0) {
      spdlog::debug("Claude Code process still running, killing...");
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      reap(pid);
    } else {
      spdlog::debug("Claude Code process exited gracefully");
    }
    // Bounded: something the agent left behind may still hold its pipes open.
    child->readers->wait_for(kReaderDrain);
  }
  {
    std::lock_guard slot_lock(slot_->mu);
    slot_->session.reset();
  }
  {
    std::lock_guard pending_lock(pending_->mu);
    pending_->questions.clear();
  }
}

std::optional<ClaudeCodeSession> ClaudeCodeService::get_session() const {
  std::lock_guard lock(slot_->mu);
  return slot_->session;
}

bool ClaudeCodeService::is_active() const {
  std::lock_guard lock(slot_->mu);
  return slot_->session && slot_->session->is_active;
}

double ClaudeCodeService::get_context_usage() const {
  std::lock_guard lock(slot_->mu);
  if (!slot_->session) return 0.0;
  const auto& s = *slot_->session;
  const std::uint64_t used = saturating_add(s.total_input_tokens, s.total_output_tokens);
  return static_cast<double>(used) / static_cast<double>(s.context_limit) * 100.0;
}

std::map<std::string, std::string> ClaudeCodeService::pending_questions() const {
  std::lock_guard lock(pending_->mu);
  return pending_->questions;
}

namespace {

// What one record does to the session and which chunks it produces. Runs with the slot
// locked, for the live generation only.
void apply_record(ClaudeCodeOutput& record, ClaudeCodeService::SessionSlot& slot,
                  ClaudeCodeService::PendingQuestions& pending,
                  const support::Broadcast<channels::ClaudeCodeChunk>& sender) {
  const auto send = [&](const ChunkFields& chunk) { sender.send(chunk.to_chunk()); };
  if (auto* system = std::get_if<ClaudeCodeOutput::System>(&record.value)) {
    spdlog::debug("Claude Code system message: subtype={}", system->subtype);
    if (system->subtype == "init" && system->session_id && slot.session) {
      slot.session->session_id = *system->session_id;
    }
  } else if (auto* assistant = std::get_if<ClaudeCodeOutput::Assistant>(&record.value)) {
    for (auto& block : assistant->message.content) {
      if (auto* text = std::get_if<ContentBlock::Text>(&block.value)) {
        send(ChunkFields{.type = "text", .content = std::move(text->text)});
      } else if (auto* use = std::get_if<ContentBlock::ToolUse>(&block.value)) {
        send(ChunkFields{.type = "tool_use",
                         .tool_name = std::move(use->name),
                         .tool_input = std::move(use->input),
                         .tool_id = std::move(use->id)});
      }
    }
  } else if (auto* user = std::get_if<ClaudeCodeOutput::User>(&record.value)) {
    for (auto& block : user->message.content) {
      if (auto* result = std::get_if<UserContentBlock::ToolResult>(&block.value)) {
        ChunkFields chunk{.type = "tool_result", .tool_output = std::move(result->content),
                          .tool_id = std::move(result->tool_use_id)};
        if (result->is_error.value_or(false)) chunk.error = "Tool error";
        send(chunk);
      } else if (auto* text = std::get_if<UserContentBlock::Text>(&block.value)) {
        if (!is_question(text->text)) continue;
        const std::string request_id = support::ids::uuid_v4();
        {
          std::lock_guard lock(pending.mu);
          pending.questions[request_id] = text->text;
        }
        send(ChunkFields{.type = "question", .content = std::move(text->text), .request_id = request_id});
      }
    }
  } else if (auto* result = std::get_if<ClaudeCodeOutput::Result>(&record.value)) {
    spdlog::debug("Claude Code result: subtype={}", result->subtype);
    if (result->usage) {
      const ResultUsage& u = *result->usage;
      if (slot.session) {
        auto& s = *slot.session;
        s.total_input_tokens = saturating_add(
            s.total_input_tokens, saturating_add(u.input_tokens, u.cache_read_input_tokens.value_or(0)));
        s.total_output_tokens = saturating_add(s.total_output_tokens, u.output_tokens);
      }
      send(ChunkFields{.type = "usage", .usage = UsageInfo{u.input_tokens, u.output_tokens}});
    }
    if (result->subtype == "success") {
      send(ChunkFields{.type = "turn_complete"});
    } else if (result->subtype == "error") {
      send(ChunkFields{.type = "turn_complete", .error = "Turn failed"});
    }
  }
}

}  // namespace

namespace {

// How the agent ended, once its output has ended: a crash or a failure status is told apart
// from a normal end. The child is left unreaped (the stop reaps it); one that keeps running
// is not waited for.
std::optional<std::string> agent_failure_of(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  for (int tries = 0; tries < 50; ++tries) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      return std::nullopt;  // already reaped by a stop
    }
    if (info.si_pid == pid) {
      if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) {
        return fmt::format("Claude Code crashed (signal {}: {})", info.si_status, ::strsignal(info.si_status));
      }
      if (info.si_code == CLD_EXITED && info.si_status != 0) {
        return fmt::format("Claude Code exited with status {}", info.si_status);
      }
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

}  // namespace

void read_stdout(int fd, support::Broadcast<channels::ClaudeCodeChunk> sender,
                 std::shared_ptr<ClaudeCodeService::SessionSlot> slot,
                 std::shared_ptr<ClaudeCodeService::PendingQuestions> pending,
                 std::uint64_t generation, pid_t child, std::shared_ptr<AgentStderrTail> stderr_tail) {
  const auto is_mine = [&] { return slot->live && slot->generation == generation; };
  LineReader reader(fd);
  std::string line;
  bool stale = false;
  bool large = false;
  for (;;) {
    int err = 0;
    const auto got = reader.next(line, err);
    if (got == LineReader::Got::eof) break;
    if (got == LineReader::Got::too_long) {
      spdlog::warn("Claude Code output line longer than {} MiB skipped", kMaxLine >> 20);
      support::memory::release_free_memory();
      std::lock_guard lock(slot->mu);
      if (!is_mine()) {
        stale = true;
        break;
      }
      sender.send(ChunkFields{.type = "error",
                              .error = fmt::format("Output line longer than {} MiB skipped", kMaxLine >> 20)}
                      .to_chunk());
      continue;
    }
    large = large || line.size() > kKeptCapacity;
    std::optional<std::string> read_error;
    if (got == LineReader::Got::error) {
      read_error = errno_text(err);
    } else if (!support::utf8::is_valid(line)) {
      read_error = "stream did not contain valid UTF-8";
    }
    if (read_error) {
      spdlog::warn("Error reading Claude Code stdout: {}", *read_error);
      std::lock_guard lock(slot->mu);
      if (!is_mine()) {
        stale = true;
      } else {
        sender.send(ChunkFields{.type = "error", .error = "Read error: " + *read_error}.to_chunk());
      }
      break;
    }
    if (support::text::trim(line).empty()) continue;
    spdlog::debug("Claude Code output: {}", support::text::truncate_bytes(line, 200));
    auto record = parse_output_line(line);
    if (!record.ok()) {
      spdlog::debug("Failed to parse Claude Code output: {} - line: {}", record.error().message(),
                    support::text::truncate_bytes(line, 100));
      continue;
    }
    std::lock_guard lock(slot->mu);
    if (!is_mine()) {
      stale = true;
      break;
    }
    apply_record(*record, *slot, *pending, sender);
  }
  ::close(fd);
  spdlog::info("Claude Code stdout reader finished");
  std::string().swap(line);
  if (large) support::memory::release_free_memory();
  if (stale) return;
  auto failed = agent_failure_of(child);
  {
    std::lock_guard lock(slot->mu);
    if (!is_mine()) return;
  }
  if (failed && stderr_tail) {
    // Bounded: something the agent left behind may still hold its error output open.
    const std::string said = stderr_tail->wait_and_take(kReaderDrain);
    if (!said.empty()) *failed += ": " + said;
  }
  std::lock_guard lock(slot->mu);
  if (!is_mine()) return;
  if (slot->session) slot->session->is_active = false;
  if (failed) {
    spdlog::warn("{}", *failed);
    sender.send(ChunkFields{.type = "error", .error = *failed}.to_chunk());
  }
  sender.send(ChunkFields{.type = "complete"}.to_chunk());
}

void read_stderr(int fd, std::shared_ptr<AgentStderrTail> tail) {
  // However this ends, a reader waiting for the tail is let go.
  struct FinishTail {
    AgentStderrTail* tail;
    ~FinishTail() {
      if (tail) tail->finish();
    }
  } finish_tail{tail.get()};
  LineReader reader(fd);
  std::string line;
  for (;;) {
    int err = 0;
    const auto got = reader.next(line, err);
    if (got == LineReader::Got::eof) break;
    if (got == LineReader::Got::error) {
      spdlog::warn("Error reading Claude Code stderr: {}", errno_text(err));
      break;
    }
    if (!support::utf8::is_valid(line)) {
      spdlog::warn("Error reading Claude Code stderr: stream did not contain valid UTF-8");
      break;
    }
    if (support::text::trim(line).empty()) continue;
    spdlog::warn("Claude Code stderr: {}", line);
    if (tail) tail->add(support::text::trim(line));
  }
  ::close(fd);
  spdlog::debug("Claude Code stderr reader finished");
}

}  // namespace quorrel::services::claude_code
