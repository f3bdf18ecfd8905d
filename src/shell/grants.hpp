// Grant table deciding which shell plug-in commands a page may call.
#pragma once

// Which of the shell's own commands ("plugin:<area>|<command>") a page may call. Fixed at build
// time: the main window's own pages get the default set of every area and nothing else. The
// application's own commands (no "plugin:" prefix) need no grant from its own pages.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace shell::grants {

enum class Context { Local, Remote };

struct Grant {
  Context context = Context::Local;
  std::vector<std::string> windows;   // wildcard patterns on the calling window's label
  std::vector<std::string> webviews;  // wildcard patterns on the calling webview's label
};

// Who is calling: the page's window and webview and whether the page is the application's own.
struct Caller {
  std::string window = "main";
  std::string webview = "main";
  bool local = true;
};

class GrantTable {
 public:
  explicit GrantTable(std::map<std::string, std::vector<Grant>> allowed);

  // The table the application is built with.
  static const GrantTable& built_in();

  // Fails with "Command {} not allowed by ACL" when no grant covers the call.
  support::Status admit(std::string_view command, const Caller& caller) const;

  const std::map<std::string, std::vector<Grant>>& allowed() const { return allowed_; }

 private:
  std::map<std::string, std::vector<Grant>> allowed_;
};

// "*" matches any run of characters, "?" one character; everything else itself.
bool wildcard_match(std::string_view pattern, std::string_view text);

}  // namespace shell::grants
