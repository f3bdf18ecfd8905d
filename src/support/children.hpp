// The application's children: how they are started, the register its shutdown ends, and the
// reaping that keeps a child's group id ours until then. Used by support/process only.
#pragma once

#include <sys/types.h>

#include "support/error.hpp"

namespace support::process::children {

// What the child does between clone and exec, all of it prepared beforehand: until it execs,
// the child shares our memory and may only make system calls.
struct StartPlan {
  const char* exe = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* cwd = nullptr;  // null: ours
  int in_fd = -1;             // negative: /dev/null
  int out_fd = -1;
  int err_fd = -1;
  // Sent to the child when the thread that starts it ends (the kernel's rule), so only a thread
  // that outlives the child may ask for one; 0 asks for none.
  int death_signal = 0;
  pid_t app_pid = 0;
  // errno of the step that failed, written by the child before it exits.
  volatile int error = 0;
};

// Starts the child on the calling thread, which waits until it has exec'd or failed.
Result<int> start_here(StartPlan& plan);

// Starts the child from a thread kept for the process's life, for a child that outlives the
// call that started it.
Result<int> start_kept(StartPlan& plan);

// The register of children the shutdown ends. begin_start is false once the shutdown has
// begun; otherwise end_start must follow, with the started child or a negative pid when none
// started or it is not to be ended.
bool begin_start();
void end_start(pid_t pid);

enum class State { running, ended, gone };

// `gone`: reaped already (or never ours); `ended`: exited, not yet reaped.
State state_of(pid_t pid);

// Whether a process that is not a zombie is still in the process group.
bool group_has_live_members(pid_t group);

}  // namespace support::process::children
