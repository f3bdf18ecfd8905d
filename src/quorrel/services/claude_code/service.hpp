// Runs the claude agent tool as a child process and relays its output as chunks.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quorrel/channels.hpp"
#include "quorrel/services/claude_code/output.hpp"
#include "support/broadcast.hpp"
#include "support/error.hpp"

namespace quorrel::services::claude_code {

inline constexpr std::uint64_t CONTEXT_LIMIT = 200000;

// The agent session as replies show it.
struct ClaudeCodeSession {
  std::string session_id;
  std::string project_root;
  bool is_active = false;
  std::uint64_t total_input_tokens = 0;
  std::uint64_t total_output_tokens = 0;
  std::uint64_t context_limit = CONTEXT_LIMIT;

  nlohmann::json to_json() const;
};

struct UsageInfo {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
};

// One unit of agent output for the front end. Keys without a value are left out.
struct ChunkFields {
  std::string type{};
  std::optional<std::string> content{};
  std::optional<std::string> tool_name{};
  std::optional<nlohmann::json> tool_input{};  // a null given by the agent is kept
  std::optional<std::string> tool_output{};
  std::optional<std::string> request_id{};
  std::optional<UsageInfo> usage{};
  std::optional<std::string> error{};
  std::optional<std::string> tool_id{};

  channels::ClaudeCodeChunk to_chunk() const;
};

// The line written to the agent's standard input for a message or an answer, without its
// line feed.
std::string input_line(std::string_view content);

// A user text block asks a question when it has a "?" and is shorter than 500 bytes.
bool is_question(std::string_view text);

class AgentProcess;

// Runs the agent command-line tool `claude` as a child process in a project folder and
// relays its stream-JSON output as chunks on the engine's channel. One session at a time.
//
// Every session has a generation. Its reader threads act only while their generation is
// the live one, so a stopped session's reader never renames, ends or sends into a session
// started after it; stopping kills and reaps the child.
class ClaudeCodeService {
 public:
  explicit ClaudeCodeService(support::Broadcast<channels::ClaudeCodeChunk> sender);
  ~ClaudeCodeService();
  ClaudeCodeService(const ClaudeCodeService&) = delete;
  ClaudeCodeService& operator=(const ClaudeCodeService&) = delete;

  // Stops a running session first, whatever follows. Errors: "Project root does not exist:
  // {}", "Failed to spawn claude CLI. Is it installed and in PATH?".
  support::Result<ClaudeCodeSession> start_session(const std::string& project_root,
                                                   const std::optional<std::string>& resume_id);
  // "No active Claude Code session", "Failed to write to Claude Code stdin".
  support::Status send_message(std::string_view message);
  // Writes the answer even for an unknown request id (with a warning). "No active Claude
  // Code session", "Failed to write answer to Claude Code stdin".
  support::Status answer_question(const std::string& request_id, std::string_view answer);
  // Closes the agent's input, gives it 100 ms to exit, kills it otherwise; never fails.
  void stop_session();

  std::optional<ClaudeCodeSession> get_session() const;
  bool is_active() const;
  // Percentage of the context window used by the session's tokens; 0 without a session.
  double get_context_usage() const;

  // The state the reader threads share with the service.
  struct SessionSlot {
    mutable std::mutex mu;
    std::optional<ClaudeCodeSession> session;
    std::uint64_t generation = 0;  // of the session whose readers may act
    bool live = false;             // false once that session is being stopped
  };
  struct PendingQuestions {
    std::mutex mu;
    std::map<std::string, std::string> questions;  // request id -> question text
  };

  // Pending questions (tests and diagnostics).
  std::map<std::string, std::string> pending_questions() const;

 private:
  support::Status write_line(std::string_view content, const char* failure);

  std::mutex process_mu_;
  std::unique_ptr<AgentProcess> process_;
  std::shared_ptr<SessionSlot> slot_ = std::make_shared<SessionSlot>();
  std::shared_ptr<PendingQuestions> pending_ = std::make_shared<PendingQuestions>();
  support::Broadcast<channels::ClaudeCodeChunk> sender_;
  std::uint64_t next_generation_ = 1;
};

// The last lines of the agent's error output, shared by its two readers.
struct AgentStderrTail;

// The reader bodies, run on their own threads for one session generation. A child that ends
// by a signal or with a failure status gets an error chunk with the tail of its error output.
void read_stdout(int fd, support::Broadcast<channels::ClaudeCodeChunk> sender,
                 std::shared_ptr<ClaudeCodeService::SessionSlot> slot,
                 std::shared_ptr<ClaudeCodeService::PendingQuestions> pending,
                 std::uint64_t generation, pid_t child = 0,
                 std::shared_ptr<AgentStderrTail> stderr_tail = nullptr);
void read_stderr(int fd, std::shared_ptr<AgentStderrTail> tail = nullptr);

}  // namespace quorrel::services::claude_code
