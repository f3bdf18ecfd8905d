// Program entry; hands over to the application's run function.
#include <cstdio>
#include <string_view>

#include "app/run.hpp"
#include "quorrel/binder.hpp"

int main(int argc, char** argv) {
  // The engine's actions and the shape of their failure replies, for whoever writes a client;
  // nothing of the application starts.
  if (argc == 2 && std::string_view(argv[1]) == "--list-actions") {
    std::fputs(quorrel::state::engine_action_list().c_str(), stdout);
    return 0;
  }
  return app::run(argc, argv);
}
