// Tests of the command line: what each set of arguments asks for, and that answering or
// refusing it touches nothing of the user's.
#include "app/command_line.hpp"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kit/temp_home.hpp"
#include "running_app.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using app::command_line::Request;

// Parses each row on its own, in memory, without starting the application. The reason is compared
// in every row, so an accepted command line must also leave it empty.
TEST(CommandLine, ReadsOptionsAndLinksAndRefusesTheRest) {
  struct Case {
    std::vector<std::string> args;
    Request request;
    bool headless;
    std::vector<std::string> links;
    std::string reason;
  };
  const std::string link = "velkcode://intent/0f3a-9c?origin=host%3Aorg%2Frepo";
  const std::vector<Case> cases = {
      {{}, Request::Run, false, {}, ""},
      {{"--headless"}, Request::Run, true, {}, ""},
      {{link, "--headless", "VelkCode://decision/1?origin=o"},
       Request::Run,
       true,
       {link, "VelkCode://decision/1?origin=o"},
       ""},
      {{"--help"}, Request::Help, false, {}, ""},
      {{"-h", "--version"}, Request::Help, false, {}, ""},
      {{"--version"}, Request::Version, false, {}, ""},
      {{"-V"}, Request::Version, false, {}, ""},
      {{"--list-actions"}, Request::ListActions, false, {}, ""},
      {{"--frobnicate"}, Request::Refused, false, {}, "unknown option '--frobnicate'"},
      {{"--help", "--bogus"}, Request::Refused, false, {}, "unknown option '--bogus'"},
      {{"--headless=yes"}, Request::Refused, false, {}, "unknown option '--headless=yes'"},
      {{"notes.txt"}, Request::Refused, false, {}, "unexpected argument 'notes.txt'"},
      {{"https://example.com/"}, Request::Refused, false, {}, "unexpected argument 'https://example.com/'"},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    const auto parsed = app::command_line::parse(c.args);
    EXPECT_EQ(parsed.request, c.request);
    // Headless and links are compared for Run alone, so the `false` and `{}` in the other rows are
    // fillers that nothing checks.
    if (c.request == Request::Run) {
      EXPECT_EQ(parsed.headless, c.headless);
      EXPECT_EQ(parsed.links, c.links);
    }
    EXPECT_EQ(parsed.reason, c.reason);
  }
}

// Every path under `root`.
std::set<std::string> entries_under(const fs::path& root) {
  std::set<std::string> out;
  // Collecting into a set makes two walks compare equal whatever order the file system lists the
  // entries in.
  for (const auto& entry : fs::recursive_directory_iterator(root)) out.insert(entry.path().string());
  return out;
}

// Answering or refusing the command line opens and writes nothing: no data folder, no log
// folder, no socket, whatever the home holds.
TEST(CommandLine, HelpVersionAndRefusalsAnswerWithoutTouchingTheHome) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out_has;  // on standard output
    std::string err;      // standard error exactly
  };
  const std::vector<Case> cases = {
      {{"--help"}, 0, "Usage: velk-code [--headless] [velkcode://LINK ...]\n", ""},
      {{"--version"}, 0, "Velk Code 5.5.0\n", ""},
      {{"--bogus"}, 2, "", "velk-code: unknown option '--bogus' (see velk-code --help)\n"},
      {{"--headless", "--frobnicate"}, 2, "", "velk-code: unknown option '--frobnicate' (see velk-code --help)\n"},
      {{"stray"}, 2, "", "velk-code: unexpected argument 'stray' (see velk-code --help)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    kit::TempHome home;
    // The run is given this folder instead of the home, so that what lands in it stays out of the
    // before and after listings.
    kit::TempDir outputs;
    const auto before = entries_under(home.path());
    app_test::RunningApp run(outputs.path(), "run", std::nullopt, c.args);
    const auto status = run.wait_exit(60s);
    // An empty status means the wait ran out. EXPECT rather than ASSERT lets the test go on to end
    // such a run.
    EXPECT_EQ(status, std::optional<int>(c.status)) << "still running or ended otherwise: " << run.out() << run.err();
    if (!status) {
      // What it made meanwhile is the fault shown below.
      run.signal(SIGKILL);
      // Waits again after the kill, so that the process is gone before its output and the home are
      // looked at.
      run.wait_exit(60s);
    }
    // An empty `out_has` is found at position 0, so this passes for any output in the refusal
    // rows; the check below holds those to no output at all.
    EXPECT_NE(run.out().find(c.out_has), std::string::npos) << run.out();
    if (c.status != 0) {
      EXPECT_EQ(run.out(), "");
    }
    EXPECT_EQ(run.err(), c.err);
    // Each row has a new home, so a path left by one run cannot hide in the next row's first
    // listing.
    EXPECT_EQ(entries_under(home.path()), before);
  }
}

// Searches for plain substrings, so the wording and layout of the usage text may change freely. A
// new long option has to be added to this list by hand to be covered.
TEST(CommandLine, HelpNamesEveryOption) {
  const std::string usage = app::command_line::usage();
  for (const char* option : {"--headless", "--list-actions", "--help", "--version", "velkcode://"}) {
    EXPECT_NE(usage.find(option), std::string::npos) << option;
  }
}

}  // namespace
