// Runs the git program with an argument vector.
#include "support/git.hpp"

namespace support::git {

Result<process::Output> run(const std::vector<std::string>& args, process::Options options) {
  options.argv.clear();
  options.argv.reserve(args.size() + 1);
  options.argv.emplace_back("git");
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  return process::run(options);
}

}  // namespace support::git
