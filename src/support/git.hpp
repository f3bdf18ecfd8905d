// Runs the git program with an argument vector, never through a shell.
#pragma once

#include <string>
#include <vector>

#include "support/error.hpp"
#include "support/process.hpp"

namespace support::git {

// Runs the git program with `args` after its name, passed as an argument vector (never through
// a shell), with everything else of `options` as given; its argv is replaced. Fails only when
// git cannot be started, as process::run does.
Result<process::Output> run(const std::vector<std::string>& args, process::Options options = {});

}  // namespace support::git
