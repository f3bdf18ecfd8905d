// Test helper: what a piece of work reports when it runs in a forked child process, for work
// that changes what the whole process may do (its limits, its mounts) or may bring it down.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <functional>
#include <string>

namespace kit {

// The text `work` returns, or "threw: ..." when it throws. A child that does not end normally
// adds its status, so that such a report is never empty.
inline std::string report_of_child(const std::function<std::string()>& work) {
  int out[2];
  if (::pipe(out) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(out[0]);
    ::close(out[1]);
    return "no child";
  }
  if (child == 0) {
    ::close(out[0]);
    std::string report;
    try {
      report = work();
    } catch (const std::exception& e) {
      report = std::string("threw: ") + e.what();
    }
    for (std::size_t at = 0; at < report.size();) {
      const ssize_t n = ::write(out[1], report.data() + at, report.size() - at);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(out[1]);
  std::string report;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    report.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return report + " (the child ended with status " + std::to_string(status) + ")";
  }
  return report;
}

}  // namespace kit
