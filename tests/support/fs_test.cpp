#include "support/fs.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "kit/temp_dir.hpp"

namespace {

namespace fs = support::fs;

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(AtomicWrite, CreatesFoldersAndReplacesContent) {
  kit::TempDir dir;
  const auto target = dir.path() / "a" / "b" / "state.json";
  ASSERT_TRUE(fs::atomic_write(target, "first").ok());
  ASSERT_TRUE(fs::atomic_write(target, std::string("se\0cond", 7)).ok());
  EXPECT_EQ(*fs::read_file(target), std::string("se\0cond", 7));
  ASSERT_TRUE(fs::atomic_write(target, "").ok());
  EXPECT_EQ(*fs::read_file(target), "");
  EXPECT_EQ(names_in(target.parent_path()), (std::vector<std::string>{"state.json"}));
}

TEST(AtomicWrite, AppliesTheModeWhateverTheUmask) {
  kit::TempDir dir;
  struct Case {
    mode_t umask;
    mode_t mode;
  };
  const std::vector<Case> cases = {{022, 0600}, {077, 0644}, {0, 0600}, {027, 0640}};
  const auto target = dir.path() / "secret";
  for (const auto& c : cases) {
    const mode_t old = ::umask(c.umask);
    const auto written = fs::atomic_write(target, "token", c.mode);
    ::umask(old);
    ASSERT_TRUE(written.ok()) << written.error().message();
    EXPECT_EQ(mode_of(target), c.mode) << std::oct << c.umask << " " << c.mode;
  }
}

TEST(AtomicWrite, FailedWriteKeepsTheOldContent) {
  kit::TempDir dir;
  const auto target = dir.path() / "store";
  ASSERT_TRUE(fs::atomic_write(target, "old content", 0600).ok());

  // A file-size limit makes the write itself fail, root or not.
  struct sigaction ignore {};
  struct sigaction old_action {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &old_action);
  rlimit old_limit{};
  ::getrlimit(RLIMIT_FSIZE, &old_limit);
  rlimit small = old_limit;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const auto written = fs::atomic_write(target, std::string(1 << 20, 'n'), 0600);
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::sigaction(SIGXFSZ, &old_action, nullptr);

  EXPECT_FALSE(written.ok());
  EXPECT_EQ(*fs::read_file(target), "old content");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"store"}));  // no temporary left
}

TEST(AtomicWrite, ReportsATargetThatCannotExist) {
  kit::TempDir dir;
  ASSERT_TRUE(fs::atomic_write(dir.path() / "file", "x").ok());
  EXPECT_FALSE(fs::atomic_write(dir.path() / "file" / "child", "y").ok());  // parent is a file
  std::filesystem::create_directory(dir.path() / "folder");
  EXPECT_FALSE(fs::atomic_write(dir.path() / "folder", "z").ok());  // target is a folder
  EXPECT_EQ(*fs::read_file(dir.path() / "file"), "x");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"file", "folder"}));
}

TEST(Fs, ReadFileRefusesAFolderAndAMissingFile) {
  kit::TempDir dir;
  EXPECT_FALSE(fs::read_file(dir.path()).ok());
  EXPECT_FALSE(fs::read_file(dir.path() / "missing").ok());
}

TEST(Fs, SafeNameComponents) {
  struct Case {
    std::string name;
    bool safe;
  };
  const std::vector<Case> cases = {
      {"abc", true},       {"A-b_c.9", true},  {".hidden", true},  {"...", true},
      {"", false},         {".", false},       {"..", false},      {"a/b", false},
      {"/", false},        {"a b", false},     {"a\\b", false},    {"caf\xC3\xA9", false},
      {"-", true},         {"a:b", false},     {std::string("a\0b", 3), false},
      {"a\nb", false},
  };
  for (const auto& c : cases) EXPECT_EQ(fs::is_safe_name_component(c.name), c.safe) << c.name;
}

TEST(Fs, ConfineKeepsRelativePathsUnderTheBase) {
  const std::filesystem::path base = "/data/project";
  struct Case {
    std::string relative;
    std::string expected;  // empty: refused
  };
  const std::vector<Case> cases = {
      {"a.txt", "/data/project/a.txt"},
      {"src/lib/a.rs", "/data/project/src/lib/a.rs"},
      {"./src//a.rs", "/data/project/src/a.rs"},
      {"a/./b", "/data/project/a/b"},
      {"", ""},
      {"/etc/passwd", ""},
      {"..", ""},
      {"../x", ""},
      {"a/../../x", ""},
      {"a/..", ""},
      {"a/b/../../../x", ""},
  };
  for (const auto& c : cases) {
    auto r = fs::confine(base, c.relative);
    if (c.expected.empty()) {
      EXPECT_FALSE(r.ok()) << c.relative << " -> " << (r.ok() ? r->string() : "");
    } else {
      ASSERT_TRUE(r.ok()) << c.relative << ": " << r.error().message();
      EXPECT_EQ(r->string(), c.expected) << c.relative;
    }
  }
}

}  // namespace
