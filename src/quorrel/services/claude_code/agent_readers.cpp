// The agent's pipe readers: its output read line by line into records that change the session
// and become chunks, its error output kept for the report of a failed end.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <spdlog/spdlog.h>

#include "quorrel/services/claude_code/agent_io.hpp"
#include "quorrel/services/claude_code/service.hpp"
#include "support/ids.hpp"
#include "support/memory.hpp"
#include "support/text.hpp"
#include "support/utf8.hpp"

namespace quorrel::services::claude_code {

using agent_io::errno_text;
using agent_io::kReaderDrain;
using agent_io::saturating_add;

namespace {

constexpr std::size_t kReadBuffer = 8192;
// The longest output line taken from the agent, as for socket lines; longer ones are skipped.
constexpr std::size_t kMaxLine = std::size_t{64} << 20;
// A line buffer above this size is freed once its line is handled.
constexpr std::size_t kKeptCapacity = std::size_t{1} << 20;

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

}  // namespace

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
