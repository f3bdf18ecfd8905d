// Test helper: a process whose inotify limits are lowered, in a user namespace of its own.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <string>

namespace kit {

namespace inotify_limits_detail {

inline bool put(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool done = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return done;
}

}  // namespace inotify_limits_detail

// Moves the calling process into a user namespace of its own (the caller's ids mapped to
// themselves) whose limits of inotify watches and instances are the given ones; the kernel
// holds the process to them on top of the user's own. Only a process of one thread can: false
// there too, or where the system gives no user namespace or no such limits.
inline bool enter_inotify_limits(std::size_t watches, std::size_t instances) {
  using inotify_limits_detail::put;
  const std::string uid_map = std::to_string(::geteuid()) + " " + std::to_string(::geteuid()) + " 1";
  const std::string gid_map = std::to_string(::getegid()) + " " + std::to_string(::getegid()) + " 1";
  if (::unshare(CLONE_NEWUSER) != 0) return false;
  put("/proc/self/setgroups", "deny");
  return put("/proc/self/uid_map", uid_map) && put("/proc/self/gid_map", gid_map) &&
         put("/proc/sys/user/max_inotify_watches", std::to_string(watches)) &&
         put("/proc/sys/user/max_inotify_instances", std::to_string(instances));
}

// Whether enter_inotify_limits can work on this system: tried in a child process.
inline bool inotify_limits_available() {
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) ::_exit(enter_inotify_limits(64, 4) ? 0 : 1);
  int status = 0;
  return ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace kit
