// Program entry; hands over to the application's run function.
#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "app/command_line.hpp"
#include "app/run.hpp"
#include "quorrel/binder.hpp"
#include "support/tree_keeper.hpp"

int main(int argc, char** argv) {
  // The keeper of a child's process tree, started by the application in the child's place.
  if (argc >= 4 && std::string_view(argv[1]) == support::process::kKeepTreeArgument) {
    support::process::keep_tree(argv[2], argv + 3);
  }
  // What is asked is settled before anything is opened or written: a mistyped option must not
  // start the application on the user's data folder.
  const auto parsed = app::command_line::parse(std::vector<std::string>(argv + 1, argv + argc));
  switch (parsed.request) {
    case app::command_line::Request::Help:
      std::fputs(app::command_line::usage().c_str(), stdout);
      return 0;
    case app::command_line::Request::Version:
      std::printf("%s\n", app::command_line::version_line().c_str());
      return 0;
    case app::command_line::Request::ListActions:
      // The engine's actions and the shape of their failure replies, for whoever writes a
      // client; nothing of the application starts.
      std::fputs(quorrel::state::engine_action_list().c_str(), stdout);
      return 0;
    case app::command_line::Request::Refused:
      std::fprintf(stderr, "velk-code: %s (see velk-code --help)\n", parsed.reason.c_str());
      return 2;
    case app::command_line::Request::Run:
      break;
  }
  // A write past the file-size limit (ulimit -f) then fails with EFBIG where it happens and is
  // reported there; the signal's default action would end the process without a word. Child
  // processes get the default back.
  std::signal(SIGXFSZ, SIG_IGN);
  // The running executable, even once a newer one has replaced it on disk.
  support::process::set_tree_keeper("/proc/self/exe");
  return app::run(argc, argv);
}
