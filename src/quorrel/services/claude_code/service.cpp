// Agent child process sessions: start, input, stop and reap; the output is relayed by the
// readers in agent_readers.cpp.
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

#include "quorrel/services/claude_code/agent_io.hpp"
#include "support/fs.hpp"
#include "support/ids.hpp"
#include "support/json.hpp"
#include "support/memory.hpp"
#include "support/process.hpp"
#include "support/tree_keeper.hpp"
#include "support/text.hpp"
#include "support/utf8.hpp"
#include "support/workers.hpp"

extern char** environ;

namespace quorrel::services::claude_code {

using nlohmann::json;
using nlohmann::ordered_json;
using support::Error;
using support::Result;
using support::Status;

using agent_io::errno_text;
using agent_io::kReaderDrain;
using agent_io::saturating_add;

namespace {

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
  AgentProcess(pid_t pid, int stdin_fd, bool kept) : pid_(pid), stdin_fd_(stdin_fd), kept_(kept) {}
  ~AgentProcess() { close_stdin(); }
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  pid_t pid() const { return pid_; }
  int stdin_fd() const { return stdin_fd_; }
  // Ends the agent and all it started at once. Its keeper, when it has one, reaches also what
  // left the agent's process group.
  void kill_tree() const {
    if (kept_) {
      ::kill(pid_, SIGUSR1);
      return;
    }
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
  }
  void close_stdin() {
    if (stdin_fd_ >= 0) ::close(stdin_fd_);
    stdin_fd_ = -1;
  }
  std::shared_ptr<ReaderLatch> readers = std::make_shared<ReaderLatch>();

 private:
  pid_t pid_;
  int stdin_fd_;
  bool kept_;
};

namespace {

struct Spawned {
  pid_t pid = -1;
  int in = -1;
  int out = -1;
  int err = -1;
  bool kept = false;  // started under a keeper of its tree
};

void close_fds(std::initializer_list<int> fds) {
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
}

// Starts the program in its own process group (a kill reaches what the agent started too),
// under the keeper of its tree when there is one, its three standard streams on pipes.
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
  const auto kept = support::process::kept_argv(*exe, argv);
  auto spawned = kept ? support::process::spawn_in_own_group(*support::process::tree_keeper(), *kept, environ, cwd,
                                                             in[0], out[1], err[1])
                      : support::process::spawn_in_own_group(*exe, argv, environ, cwd, in[0], out[1], err[1]);
  close_fds({in[0], out[1], err[1]});
  if (!spawned.ok()) {
    close_fds({in[1], out[0], err[0]});
    return spawned.error();
  }
  return Spawned{spawned.value(), in[1], out[0], err[0], kept.has_value()};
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

  auto child = std::make_unique<AgentProcess>(spawned->pid, spawned->in, spawned->kept);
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
  // The readers only read: the child's parent-death signal follows the thread that started it,
  // support::process's own.
  support::workers::run([fd = spawned->out, sender = sender_, slot = slot_, pending = pending_, generation,
                         readers, pid = spawned->pid, tail] {
    read_stdout(fd, sender, slot, pending, generation, pid, tail);
    readers->done();
  });
  support::workers::run([fd = spawned->err, readers, tail] {
    read_stderr(fd, tail);
    readers->done();
  });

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
    if (!support::process::reap(pid, false)) {
      spdlog::debug("Claude Code process still running, killing...");
      child->kill_tree();
      (void)support::process::reap(pid, true);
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

}  // namespace quorrel::services::claude_code
