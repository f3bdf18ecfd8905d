// The signals that stop the application (SIGTERM, SIGINT, SIGHUP, SIGQUIT) as a descriptor its
// main loop watches, so that each of them takes the application's own way out.
#pragma once

namespace support::stop_signals {

// Installs a handler for each of the signals that writes the signal's number into a pipe, and
// returns the pipe's read end (-1 when it cannot be made). Until unwatch(), none of them ends
// the process by itself, also while it is on its way out; a signal ignored when the process
// started (nohup) stays ignored.
int watch();

// Reads what has arrived; the last signal's number, or 0 when none.
int take(int fd);

// Gives the signals back the handling they had before watch() and drops what has arrived.
void unwatch();

}  // namespace support::stop_signals
