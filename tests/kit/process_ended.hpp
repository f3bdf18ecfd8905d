// Test helper: whether a process has ended.
#pragma once

#include <sys/types.h>

#include <fstream>
#include <string>

namespace kit {

// Gone, or a zombie that its parent (a new one, perhaps) has not reaped yet.
inline bool process_ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!stat || !std::getline(stat, line)) return true;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

}  // namespace kit
