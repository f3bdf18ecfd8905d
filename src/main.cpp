// Program entry; hands over to the application's run function.
#include <cstdio>
#include <string_view>

#include "app/run.hpp"
#include "quorrel/binder.hpp"
#include "support/tree_keeper.hpp"

int main(int argc, char** argv) {
  // The keeper of a child's process tree, started by the application in the child's place.
  if (argc >= 4 && std::string_view(argv[1]) == support::process::kKeepTreeArgument) {
    support::process::keep_tree(argv[2], argv + 3);
  }
  // The engine's actions and the shape of their failure replies, for whoever writes a client;
  // nothing of the application starts.
  if (argc == 2 && std::string_view(argv[1]) == "--list-actions") {
    std::fputs(quorrel::state::engine_action_list().c_str(), stdout);
    return 0;
  }
  // The running executable, even once a newer one has replaced it on disk.
  support::process::set_tree_keeper("/proc/self/exe");
  return app::run(argc, argv);
}
