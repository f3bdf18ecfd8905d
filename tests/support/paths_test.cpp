// Tests of application paths: home, XDG folders, password database fallback, local API switch.
#include "support/paths.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "kit/env.hpp"
#include "kit/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// Sets HOME, the XDG variables and LOCAL_API to chosen values, then compares what the path
// functions return with paths built by hand. This helper lets a table row tell an unset variable
// (nullopt) from an empty one, two states that code reading the environment can confuse. The case
// without any home runs in a forked child, because it gives up root for good, and sends its answer
// back through a pipe.
void set_or_unset(kit::ScopedEnv& env, const std::string& name,
                  const std::optional<std::string>& value) {
  if (value) {
    env.set(name, *value);
  } else {
    env.unset(name);
  }
}



TEST(Paths, LocationsFollowHomeAndTouchNothing) {
  kit::TempDir home;
  kit::ScopedEnv env;
  env.set("HOME", home.path().string());
  // Both XDG variables are cleared because a value inherited from the user's session would replace
  // the defaults under HOME expected below.
  env.unset("XDG_CACHE_HOME");
  env.unset("XDG_DATA_HOME");

  EXPECT_EQ(support::paths::home_dir(), home.path());
  EXPECT_EQ(support::paths::velk_base_dir(), home.path() / ".velk-code");
  EXPECT_EQ(support::paths::ostrel_socket_path(), home.path() / ".velk-code" / "sockets" / "ostrel");
  EXPECT_EQ(support::paths::logs_dir(), home.path() / ".local" / "share" / "velk-code" / "logs");
  EXPECT_EQ(support::paths::work_dir(), home.path() / ".cache" / ".velk-code");

  // Composing paths creates nothing.
  EXPECT_TRUE(fs::is_empty(home.path()));
}

struct XdgCase {
  std::optional<std::string> value;
  bool used;  // false: the default under HOME applies
};

TEST(Paths, XdgFoldersAreHonouredWhenAbsolute) {
  kit::TempDir home;
  kit::ScopedEnv env;
  env.set("HOME", home.path().string());
  const XdgCase cases[] = {
      {"/srv/xdg", true},
      {"/srv/xdg/", true},
      {std::nullopt, false},
      {"", false},
      {"relative/xdg", false},  // relative values are ignored
  };
  for (const auto& c : cases) {
    kit::ScopedEnv xdg;
    set_or_unset(xdg, "XDG_CACHE_HOME", c.value);
    set_or_unset(xdg, "XDG_DATA_HOME", c.value);
    // The value is dereferenced just for rows marked used, and those hold a path; the unset row
    // takes the default branch.
    const fs::path cache_base = c.used ? fs::path(*c.value) : home.path() / ".cache";
    const fs::path data_base = c.used ? fs::path(*c.value) : home.path() / ".local" / "share";
    const std::string label = c.value.value_or("<unset>");
    // Normalising compares the text of the paths without looking at the disk, so /srv/xdg need not
    // exist.
    EXPECT_EQ(support::paths::work_dir().lexically_normal(), (cache_base / ".velk-code").lexically_normal())
        << label;
    EXPECT_EQ(support::paths::logs_dir().lexically_normal(),
              (data_base / "velk-code" / "logs").lexically_normal())
        << label;
    // The data directory never moves with XDG.
    EXPECT_EQ(support::paths::velk_base_dir(), home.path() / ".velk-code") << label;
  }
}

TEST(Paths, EmptyOrUnsetHomeFallsBackToPasswordDatabase) {
  const passwd* pw = ::getpwuid(::getuid());
  if (pw == nullptr || pw->pw_dir == nullptr || *pw->pw_dir == '\0') {
    GTEST_SKIP() << "no password entry for this user";
  }
  // The folder is copied into a path of its own here, since getpwuid returns storage that a later
  // lookup may overwrite.
  const fs::path expected = fs::path(pw->pw_dir) / ".velk-code";
  for (const std::optional<std::string>& value : {std::optional<std::string>{},
                                                  std::optional<std::string>{""}}) {
    kit::ScopedEnv env;
    set_or_unset(env, "HOME", value);
    EXPECT_EQ(support::paths::velk_base_dir(), expected) << (value ? "empty" : "unset");
  }
}

// Without HOME and without a password entry the data directory is relative: ./.velk-code.
// Run in a child that switches to a user id nobody has.
TEST(Paths, NoHomeAtAllGivesRelativeDataDirectory) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to take on a user id without an entry";
  // The search goes upwards from this id to the first one without a password entry, so the
  // fallback finds nothing.
  uid_t uid = 4000000;
  while (::getpwuid(uid) != nullptr) ++uid;

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    ::unsetenv("HOME");
    // Changing the id as root cannot be undone, hence the child. Exit code 2 means the change
    // failed and 3 that the write fell short; _exit skips the exit handlers copied from the test
    // program.
    if (::setuid(uid) != 0) ::_exit(2);
    const std::string out = support::paths::velk_base_dir().string() + "\n" +
                            support::paths::ostrel_socket_path().string();
    const ssize_t n = ::write(fds[1], out.data(), out.size());
    ::_exit(n == static_cast<ssize_t>(out.size()) ? 0 : 3);
  }
  ::close(fds[1]);
  std::string got;
  char buf[512];
  // Reading ends when no write end is open, which is why the parent closed its own copy first;
  // otherwise this loop would wait for ever.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, n);
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  // The code is checked before the text, so a failed id change shows up as 2 and not as a puzzling
  // path mismatch.
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(got, "./.velk-code\n./.velk-code/sockets/ostrel");
}

struct LocalApiCase {
  std::optional<std::string> value;
  bool expected;
};

// The rows run in one process and the first five expect true, so an answer cached from the first
// call would fail at "yes".
TEST(Paths, IsLocalApiReadsTheSwitchOnEveryCall) {
  const LocalApiCase cases[] = {
      {"  TRUE  ", true},
      {"1", true},
      {"true", true},
      {"\ttrue\n", true},
      {"\xC2\xA0True\xE3\x80\x80", true},  // no-break and ideographic spaces are white space too
      {"yes", false},
      {"0", false},
      {"", false},
      {std::nullopt, false},
      {"truee", false},
      {"t rue", false},
      {"11", false},
      {"true\xFF", false},  // not valid text
  };
  for (const auto& c : cases) {
    kit::ScopedEnv env;
    set_or_unset(env, "LOCAL_API", c.value);
    EXPECT_EQ(support::paths::is_local_api(), c.expected) << c.value.value_or("<unset>");
  }
}

}  // namespace
