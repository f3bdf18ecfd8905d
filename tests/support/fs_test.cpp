// Tests of the file helpers: atomic writes, safe names, confinement, link-safe access.
#include "support/fs.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kit/sync_log.hpp"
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

// A folder made for a file is named on the disk before the file in it is: otherwise a crash
// can take the folder away, and the synced file with it.
TEST(AtomicWrite, FoldersItMakesAreOnTheDiskBeforeTheFile) {
  kit::TempDir dir;
  kit::SyncLog syncs;
  ASSERT_TRUE(fs::atomic_write(dir.path() / "a" / "b" / "f", "x").ok());
  EXPECT_EQ(syncs.steps(dir.path()),
            (std::vector<std::string>{"folder .", "folder a", "file a/b/f", "rename a/b/f", "folder a/b"}));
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

TEST(AtomicWrite, SyncedOrNotReplacesWholeAndLeavesNoTemporary) {
  kit::TempDir dir;
  const auto target = dir.path() / "meta";
  for (const auto durability : {fs::Durability::synced, fs::Durability::unsynced}) {
    ASSERT_TRUE(fs::atomic_write(target, "one", 0600, durability).ok());
    ASSERT_TRUE(fs::atomic_write(target, "two", 0600, durability).ok());
    EXPECT_EQ(*fs::read_file(target), "two");
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"meta"}));
  }
}

// A file published by a hard link is written beside its name first; a process dying before
// the link leaves it for the stale sweep, which keeps the files of live writers.
TEST(AtomicWrite, TemporaryBesideIsSyncedWithItsModeAndKnownToTheSweep) {
  kit::TempDir dir;
  const auto target = dir.path() / "id";
  auto temp = fs::write_temp_beside(target, "4f1c", 0640);
  ASSERT_TRUE(temp.ok()) << temp.error().message();
  EXPECT_EQ(temp->parent_path(), dir.path());
  EXPECT_TRUE(temp->filename().string().starts_with("id.tmp-" + std::to_string(::getpid()) + "-"));
  EXPECT_EQ(*fs::read_file(*temp), "4f1c");
  EXPECT_EQ(mode_of(*temp), 0640u);
  EXPECT_EQ(fs::remove_stale_temp_files(dir.path()), 0u);
  EXPECT_TRUE(std::filesystem::exists(*temp));
  EXPECT_FALSE(std::filesystem::exists(target));

  EXPECT_FALSE(fs::write_temp_beside(dir.path() / "missing" / "id", "x").ok());
  EXPECT_EQ(names_in(dir.path()).size(), 1u);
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

// The application's folders are the user's alone: every folder made on the way is 0700
// whatever the umask, and a folder (or a link in its place) of another user is refused, since
// they could swap what it holds.
TEST(PrivateDir, MadePrivateOnTheWayAndRefusedWhenAnotherUsersOwn) {
  kit::TempDir dir;
  const mode_t old = ::umask(0);
  const auto deep = dir.path() / "share" / "app" / "logs";
  EXPECT_TRUE(fs::create_private_dir(deep).ok());
  ::umask(old);
  for (const auto& p : {dir.path() / "share", dir.path() / "share" / "app", deep}) EXPECT_EQ(mode_of(p), 0700u) << p;

  // The user's own link (a folder kept elsewhere) is followed.
  std::filesystem::create_directory_symlink(deep, dir.path() / "mine");
  EXPECT_TRUE(fs::create_private_dir(dir.path() / "mine").ok());

  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand folders to another user";
  const auto theirs = dir.path() / "theirs";
  std::filesystem::create_directories(theirs);
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  ::chmod(theirs.c_str(), 0777);
  auto refused = fs::create_private_dir(theirs);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "refusing the folder: " + theirs.string() + " belongs to another user (uid 65534)");
  EXPECT_EQ(mode_of(theirs), 0777u);

  const auto planted = dir.path() / "planted";
  std::filesystem::create_directory_symlink(deep, planted);
  ASSERT_EQ(::lchown(planted.c_str(), 65534, 65534), 0);
  refused = fs::create_private_dir(planted);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "refusing the folder: " + planted.string() + " is a symbolic link of another user (uid 65534)");
}

// Naming a new folder durably is the best the file system allows, as the sync after a rename
// is: a parent that cannot be synced (one the user may write in but not read, a file system
// without folder syncs) does not stop the folder or the file in it from being made.
TEST(PrivateDir, FoldersAreMadeWhereTheParentCannotBeSynced) {
  kit::TempDir dir;
  const auto box = dir.path() / "box";
  std::filesystem::create_directories(box);
  const bool root = ::geteuid() == 0;
  if (root) {
    ::chmod(dir.path().c_str(), 0711);
    ASSERT_EQ(::chown(box.c_str(), 65534, 65534), 0);
  }
  ::chmod(box.c_str(), 0333);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (root && (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)) ::_exit(9);
    int failed = 0;
    if (!fs::create_private_dir(box / "made").ok()) failed |= 1;
    if (!fs::atomic_write(box / "a" / "b" / "f", "x").ok()) failed |= 2;
    ::_exit(failed);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status) & 1, 0) << "create_private_dir failed";
  EXPECT_EQ(WEXITSTATUS(status) & 2, 0) << "atomic_write failed";
  EXPECT_EQ(WEXITSTATUS(status) & 8, 0) << "could not become another user";
  ::chmod(box.c_str(), 0700);
  EXPECT_TRUE(std::filesystem::is_directory(box / "made"));
  EXPECT_EQ(*fs::read_file(box / "a" / "b" / "f"), "x");
}

TEST(Fs, ReadFileRefusesAFolderAndAMissingFile) {
  kit::TempDir dir;
  EXPECT_FALSE(fs::read_file(dir.path()).ok());
  EXPECT_FALSE(fs::read_file(dir.path() / "missing").ok());
}

// A FIFO nobody writes to would hold the reader for ever, a device such as /dev/zero would
// never end: only regular files are read.
TEST(Fs, ReadFileReadsOnlyRegularFiles) {
  kit::TempDir dir;
  const auto pipe = dir.path() / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  for (const std::filesystem::path& path : {pipe, std::filesystem::path("/dev/zero")}) {
    const auto read = fs::read_file(path);
    ASSERT_FALSE(read.ok()) << path;
    EXPECT_EQ(read.error().message(), path.string() + " is not a regular file");
  }
  // A link to a regular file is still read.
  std::ofstream(dir.path() / "file") << "x";
  std::filesystem::create_symlink(dir.path() / "file", dir.path() / "link");
  EXPECT_EQ(*fs::read_file(dir.path() / "link"), "x");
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

// A folder with a file, a folder inside it, and links that stay in or lead out.
struct Beneath {
  Beneath() {
    const auto r = root.path();
    std::filesystem::create_directories(r / "in" / "deep");
    std::filesystem::create_directories(elsewhere.path() / "d");
    write(r / "in" / "deep" / "f.txt", "inside");
    write(elsewhere.path() / "d" / "f.txt", "OUTSIDE");
    write(elsewhere.path() / "f.txt", "OUTSIDE");
    std::filesystem::create_symlink(elsewhere.path() / "d", r / "out");              // folder outside
    std::filesystem::create_symlink(elsewhere.path() / "f.txt", r / "in" / "leak");  // file outside
    std::filesystem::create_symlink("deep", r / "in" / "near");                      // folder inside
  }
  static void write(const std::filesystem::path& p, const std::string& text) { ASSERT_TRUE(fs::atomic_write(p, text).ok()); }
  kit::TempDir root;
  kit::TempDir elsewhere;
};

TEST(OpenBeneath, NeverFollowsALinkNorLeavesTheFolder) {
  Beneath b;
  const int root_fd = ::open(b.root.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(root_fd, 0);
  const fs::Fd root(root_fd);
  struct Case {
    const char* path;
    const char* error;  // the start of the refusal; empty when the file opens
  };
  const Case cases[] = {
      {"in/deep/f.txt", ""},
      {"./in//deep/f.txt", ""},
      {"out/f.txt", "Too many levels of symbolic links"},
      {"in/leak", "Too many levels of symbolic links"},
      {"in/near/f.txt", "Too many levels of symbolic links"},
      {"in/../in/deep/f.txt", "path in/../in/deep/f.txt leaves its folder"},
      {"/etc/passwd", "path /etc/passwd must be relative"},
      {"in/none", "No such file or directory"},
  };
  using Opener = support::Result<fs::Fd> (*)(int, const std::filesystem::path&, int, mode_t);
  for (const Opener open : {static_cast<Opener>(&fs::open_beneath), static_cast<Opener>(&fs::open_beneath_walk)}) {
    for (const auto& c : cases) {
      auto got = open(root.get(), c.path, O_RDONLY, 0);
      if (*c.error == '\0') {
        ASSERT_TRUE(got.ok()) << c.path << ": " << got.error().message();
        char buf[16] = {};
        EXPECT_EQ(::read(got->get(), buf, sizeof buf), 6) << c.path;
        EXPECT_STREQ(buf, "inside");
      } else {
        ASSERT_FALSE(got.ok()) << c.path;
        EXPECT_EQ(got.error().message().rfind(c.error, 0), 0u) << c.path << ": " << got.error().message();
      }
    }
  }
}

TEST(ReadBeneath, ReadsRegularFilesOnly) {
  Beneath b;
  EXPECT_EQ(*fs::read_beneath(b.root.path(), "in/deep/f.txt"), "inside");
  EXPECT_EQ(fs::read_beneath(b.root.path(), "in").error().message(), "Is a directory (os error 21)");
  ASSERT_EQ(::mkfifo((b.root.path() / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(fs::read_beneath(b.root.path(), "fifo").error().message(), "fifo is not a regular file");
  EXPECT_FALSE(fs::read_beneath(b.root.path(), "out/f.txt").ok());
}

TEST(ReadWithin, FollowsLinksThatStayInsideOnly) {
  Beneath b;
  EXPECT_EQ(*fs::read_within(b.root.path(), "in/near/f.txt"), "inside");
  for (const char* escaping : {"out/f.txt", "in/leak", "../x"}) {
    auto got = fs::read_within(b.root.path(), escaping);
    EXPECT_FALSE(got.ok()) << escaping;
  }
  EXPECT_EQ(fs::read_within(b.root.path(), "in/leak").error().message(),
            "path in/leak leads outside " + b.root.path().string());
}

TEST(WriteBeneath, MakesPrivateFoldersAndNeverWritesThroughALink) {
  Beneath b;
  const auto r = b.root.path();
  for (const mode_t mask : {022, 0}) {
    const mode_t old = ::umask(mask);
    const auto written = fs::write_beneath(r, "new/a/b.txt", "data", 0600);
    ::umask(old);
    ASSERT_TRUE(written.ok()) << written.error().message();
    EXPECT_EQ(mode_of(r / "new"), 0700u) << std::oct << mask;
    EXPECT_EQ(mode_of(r / "new" / "a"), 0700u);
    EXPECT_EQ(mode_of(r / "new" / "a" / "b.txt"), 0600u);
    std::filesystem::remove_all(r / "new");
  }
  // A folder on the way that is a link: refused, nothing written outside.
  EXPECT_FALSE(fs::write_beneath(r, "out/f.txt", "x", 0600).ok());
  EXPECT_FALSE(fs::write_beneath(r, "out/g.txt", "x", 0600).ok());
  EXPECT_EQ(*fs::read_file(b.elsewhere.path() / "d" / "f.txt"), "OUTSIDE");
  EXPECT_FALSE(std::filesystem::exists(b.elsewhere.path() / "d" / "g.txt"));
  // A link at the name itself is replaced by the file, not written through.
  ASSERT_TRUE(fs::write_beneath(r, "in/leak", "mine", 0640).ok());
  EXPECT_FALSE(std::filesystem::is_symlink(r / "in" / "leak"));
  EXPECT_EQ(mode_of(r / "in" / "leak"), 0640u);
  EXPECT_EQ(*fs::read_file(b.elsewhere.path() / "f.txt"), "OUTSIDE");
  EXPECT_EQ(names_in(r / "in"), (std::vector<std::string>{"deep", "leak", "near"}));
}

}  // namespace
