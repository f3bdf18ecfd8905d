// The process's command line: what a start is asked to do, decided before anything is opened.
#pragma once

#include <string>
#include <vector>

namespace app::command_line {

enum class Request {
  Run,          // start the application (or hand the links to the running copy)
  Help,         // print the usage and exit 0
  Version,      // print the version and exit 0
  ListActions,  // print the engine's actions and exit 0
  Refused,      // print the reason and exit 2
};

struct Parsed {
  Request request = Request::Run;
  bool headless = false;
  // Addresses of the application's scheme, in the order given.
  std::vector<std::string> links;
  // Refused: one line naming the argument.
  std::string reason;
};

// `args` without the program name.
Parsed parse(const std::vector<std::string>& args);

// The usage text, ending with a newline.
std::string usage();
// "Velk Code <version>".
std::string version_line();

}  // namespace app::command_line
