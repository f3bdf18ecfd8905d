// Tests of the fake executables: fixed answers, recorded arguments, scripts, PATH restored.
#include "kit/fake_bin.hpp"

#include <stdio.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Exercises the fakes through a real shell: popen runs a command line, its output and exit code
// are collected, and the recorded calls are compared with what was passed. The tests cover
// arguments that quoting could damage, calls that overlap, a refused name, and the state of PATH
// and the folder once the scope ends.
struct ShellRun {
  int exit_code = -1;
  std::string out;
};

// Runs a fixed command line through /bin/sh, so PATH lookup happens as for any program.
ShellRun sh(const std::string& command) {
  ShellRun r;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int status = ::pclose(p);
  // A shell ended by a signal has no exit code and gives -1, the same as a failed popen.
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

TEST(KitFakeBin, FixedAnswerAndRecordedArguments) {
  kit::FakeBin bin;
  bin.add_fixed("gh", "{\"ok\":true}\nno newline at end", 3, "gh: denied\n");
  // popen captures standard output only, so standard error goes to a file beside the bin folder.
  const auto err_file = bin.dir().parent_path() / "stderr.txt";

  struct Case {
    std::string command_args;  // as written on the shell line
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"pr list --json number", {"pr", "list", "--json", "number"}},
      {"'two words' '' \"it's\"", {"two words", "", "it's"}},
      {"'line one\nline two'", {"line one\nline two"}},
  };
  for (const auto& c : cases) {
    const auto r = sh("gh " + c.command_args + " 2>'" + err_file.string() + "'");
    EXPECT_EQ(r.exit_code, 3) << c.command_args;
    EXPECT_EQ(r.out, "{\"ok\":true}\nno newline at end") << c.command_args;
    std::ifstream in(err_file);
    std::stringstream err;
    err << in.rdbuf();
    EXPECT_EQ(err.str(), "gh: denied\n");
  }
  const auto calls = bin.calls("gh");
  ASSERT_EQ(calls.size(), cases.size());
  // The commands ran one after another, so the log has the order of the cases.
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(calls[i], cases[i].args) << i;
  EXPECT_TRUE(bin.calls("glab").empty());
}

TEST(KitFakeBin, ScriptBodyAndConcurrentCalls) {
  kit::FakeBin bin;
  bin.add("claude", "echo \"$#:$1\"\nexit 0");
  EXPECT_EQ(sh("claude first second").out, "2:first\n");

  // Calls running at once each land as one whole record.
  const auto r = sh("for i in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16; do claude \"arg $i\" x >/dev/null & done; wait");
  // A plain wait returns 0 whatever the background jobs returned; the records below show whether
  // they all ran.
  EXPECT_EQ(r.exit_code, 0);
  const auto calls = bin.calls("claude");
  // One call from the first check plus the 16 of the loop.
  ASSERT_EQ(calls.size(), 17u);
  for (const auto& call : calls) {
    ASSERT_EQ(call.size(), 2u);
    // Background jobs log in no fixed order, so only the form of the first argument is checked.
    EXPECT_EQ(call[0].rfind("arg ", 0) == 0 || call[0] == "first", true) << call[0];
  }
  EXPECT_THROW(bin.add("../escape", "true"), std::invalid_argument);
}

TEST(KitFakeBin, PathRestoredAndFolderRemoved) {
  const auto before = kit::ScopedEnv::get("PATH");
  // Declared outside the block so that the path can still be checked after the fake is destroyed.
  std::filesystem::path dir;
  {
    kit::FakeBin bin;
    dir = bin.dir();
    bin.add_fixed("glab", "");
    const auto path = kit::ScopedEnv::get("PATH").value_or("");
    // Only the part before the first colon is compared, which proves that the folder comes first.
    EXPECT_EQ(path.substr(0, path.find(':')), dir.string());
    EXPECT_EQ(sh("command -v glab").out, (dir / "glab").string() + "\n");
  }
  EXPECT_EQ(kit::ScopedEnv::get("PATH"), before);
  EXPECT_FALSE(std::filesystem::exists(dir));
}

}  // namespace
