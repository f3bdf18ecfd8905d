// Test helper: the order in which the file helpers made data durable, as readable lines.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "support/fs.hpp"

namespace kit {

// Records every sync, rename and link of support::fs while it lives. steps() gives those under
// one folder as "file a/b", "folder a", "rename a/b", "link a/b" (paths relative to it), so
// tests running beside each other in one process see only their own.
class SyncLog {
 public:
  SyncLog() {
    support::fs::set_sync_recorder([this](const support::fs::SyncStep& step) {
      std::lock_guard lock(mu_);
      seen_.push_back(step);
    });
  }
  ~SyncLog() { support::fs::set_sync_recorder({}); }
  SyncLog(const SyncLog&) = delete;
  SyncLog& operator=(const SyncLog&) = delete;

  std::vector<std::string> steps(const std::filesystem::path& under) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& step : seen_) {
      const auto rel = step.path.lexically_relative(under);
      if (rel.empty() || *rel.begin() == "..") continue;
      out.push_back(std::string(kind_name(step.kind)) + " " + rel.string());
    }
    return out;
  }

 private:
  static const char* kind_name(support::fs::SyncStep::Kind kind) {
    switch (kind) {
      case support::fs::SyncStep::Kind::file: return "file";
      case support::fs::SyncStep::Kind::folder: return "folder";
      case support::fs::SyncStep::Kind::rename: return "rename";
      case support::fs::SyncStep::Kind::link: return "link";
    }
    return "?";
  }

  mutable std::mutex mu_;
  std::vector<support::fs::SyncStep> seen_;
};

}  // namespace kit
