// Tests of the command grant table: the main window's default sets, wildcard patterns.
#include "shell/grants.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

using shell::grants::Caller;
using shell::grants::GrantTable;

// Checks the built-in grant table from two sides: first the stored entries, by count and by area,
// then the decisions admit gives for a command and its caller. The expected numbers are exact, so
// granting or dropping a command means updating them. The wildcard matcher is tested by itself,
// without the table.
TEST(GrantTable, MainWindowGetsTheDefaultSetsOnly) {
  const auto& table = GrantTable::built_in();
  EXPECT_EQ(table.allowed().size(), 118u);
  std::map<std::string, int> per_area;
  for (const auto& [key, grants] : table.allowed()) {
    // The area is the key up to the bar: plugin:window|title counts under plugin:window. A key
    // without a bar counts under its whole name, since find then returns npos.
    per_area[key.substr(0, key.find('|'))]++;
    // Stops the test here on an empty list, because the next lines read grants[0].
    ASSERT_EQ(grants.size(), 1u) << key;
    EXPECT_EQ(grants[0].windows, std::vector<std::string>{"main"}) << key;
    EXPECT_TRUE(grants[0].webviews.empty()) << key;
  }
  EXPECT_EQ(per_area["plugin:window"], 28);
  EXPECT_EQ(per_area["plugin:menu"], 22);
  EXPECT_EQ(per_area["plugin:notification"], 16);
  EXPECT_EQ(per_area["plugin:shell"], 1);

  struct Case {
    std::string command;
    Caller caller;
    bool allowed;
  };
  // Left at its defaults, a caller counts as the main window's own page.
  const Caller main_page;
  const Caller other_window{"settings", "settings", true};
  // Same window as the main page; just the last field differs, and that alone gets even
  // send_message refused.
  const Caller remote_page{"main", "main", false};
  const std::vector<Case> cases = {
      {"plugin:window|title", main_page, true},
      {"plugin:window|set_title", main_page, false},
      {"plugin:window|close", main_page, false},
      {"plugin:window|start_dragging", main_page, false},
      {"plugin:shell|open", main_page, true},
      {"plugin:shell|execute", main_page, false},
      {"plugin:shell|spawn", main_page, false},
      {"plugin:shell|kill", main_page, false},
      {"plugin:shell|stdin_write", main_page, false},
      {"plugin:dialog|message", main_page, true},
      {"plugin:dialog|open", main_page, true},
      {"plugin:dialog|save", main_page, true},
      {"plugin:dialog|ask", main_page, false},
      {"plugin:dialog|confirm", main_page, false},
      {"plugin:app|version", main_page, true},
      {"plugin:app|app_hide", main_page, false},
      {"plugin:event|listen", main_page, true},
      {"plugin:updater|download_and_install", main_page, true},
      {"plugin:process|restart", main_page, true},
      {"plugin:window|title", other_window, false},
      {"plugin:window|title", remote_page, false},
      {"send_message", main_page, true},
      {"send_message", other_window, true},
      {"send_message", remote_page, false},
      {"plugin:", main_page, false},
  };
  // The settings window may call send_message although each table entry names only main, so
  // admission of a command without the plugin: prefix does not come from those entries.
  for (const auto& c : cases) {
    const auto status = table.admit(c.command, c.caller);
    EXPECT_EQ(status.ok(), c.allowed) << c.command << " from " << c.caller.window;
    if (!status.ok()) {
      // The refusal names the command but not the caller, so a wrong window and an ungranted
      // command read the same.
      EXPECT_EQ(status.error().message(), "Command " + c.command + " not allowed by ACL");
    }
  }
}

TEST(GrantTable, WildcardPatterns) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  // A pattern has to cover the whole text: main does not match main2, and *-view does not match
  // code-viewer. A star may stand for nothing, so it matches the empty text.
  for (const Case& c : {Case{"main", "main", true}, Case{"main", "main2", false},
                        Case{"main*", "main2", true}, Case{"*", "", true}, Case{"m?in", "main", true},
                        Case{"*-view", "code-view", true}, Case{"*-view", "code-viewer", false},
                        Case{"", "main", false}}) {
    EXPECT_EQ(shell::grants::wildcard_match(c.pattern, c.text), c.match) << c.pattern << " " << c.text;
  }
}

}  // namespace
