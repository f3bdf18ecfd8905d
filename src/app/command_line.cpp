// The process's command line: options, links of the application's scheme, and refusals.
#include "app/command_line.hpp"

#include <fmt/format.h>

#include "support/lowercase.hpp"
#include "version.hpp"

namespace app::command_line {

namespace {

// Links of our scheme may come in any case, as the desktop hands them over.
bool is_link(const std::string& arg) {
  // Takes nine characters, the length of "velkcode:". A shorter argument gives a shorter piece
  // that cannot match, so no length check is needed. What follows the colon is not looked at here.
  return support::text::to_lower_ascii(arg.substr(0, 9)) == "velkcode:";
}

}  // namespace

// The first argument that fits no case ends the parse, whatever came before it: `--help foo` is
// refused, not answered with the usage. Links and the headless flag gathered up to that point stay
// in the result.
Parsed parse(const std::vector<std::string>& args) {
  Parsed parsed;
  bool help = false;
  bool version = false;
  bool list_actions = false;
  for (const auto& arg : args) {
    if (arg == "--headless") {
      parsed.headless = true;
    } else if (arg == "--help" || arg == "-h") {
      help = true;
    } else if (arg == "--version" || arg == "-V") {
      version = true;
    } else if (arg == "--list-actions") {
      list_actions = true;
    } else if (is_link(arg)) {
      parsed.links.push_back(arg);
    } else {
      parsed.request = Request::Refused;
      // An empty argument also ends up here, reported as unexpected.
      parsed.reason = arg.starts_with("-") ? fmt::format("unknown option '{}'", arg)
                                           : fmt::format("unexpected argument '{}'", arg);
      return parsed;
    }
  }
  // Decided only after the whole list has been accepted, so rank counts and not position: `-V -h`
  // asks for help. With none of the three, and for an empty list, the request keeps its default,
  // Run.
  if (help) {
    parsed.request = Request::Help;
  } else if (version) {
    parsed.request = Request::Version;
  } else if (list_actions) {
    parsed.request = Request::ListActions;
  }
  return parsed;
}

std::string usage() {
  return fmt::format(
      "Usage: velk-code [--headless] [velkcode://LINK ...]\n"
      "\n"
      "Options:\n"
      "  --headless      run without a window; the front end's address is printed\n"
      "  --list-actions  print the engine's actions and their failure replies, then exit\n"
      "  -h, --help      print this help, then exit\n"
      "  -V, --version   print the version, then exit\n"
      "\n"
      "A velkcode:// link is opened by the copy already running for this data folder\n"
      "({}), or by this one once it has started.\n",
      "~/.velk-code");
}

std::string version_line() { return fmt::format("{} {}", velk::kProductName, velk::kVersion); }

}  // namespace app::command_line
