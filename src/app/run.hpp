// Entry point of the application process.
#pragma once

// The process entry: logging, the process manager, the start-up of the bridge, the main
// loop and the exit sequence. Returns the process's exit status once the loop has ended.
namespace app {

int run(int argc, char** argv);

}  // namespace app
