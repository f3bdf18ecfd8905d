// Tests of git fetch: origins, unshallow, credential candidates and helpers over HTTPS, and the
// memory that reading remotes keeps.
#include "quorrel/services/git/fetch.hpp"

#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <malloc.h>

#include "kit/env.hpp"
#include "kit/fake_http.hpp"
#include "kit/git_repo.hpp"
#include "kit/temp_dir.hpp"
#include "kit/temp_home.hpp"
#include "quorrel/services/git/fork_detection.hpp"
#include "quorrel/services/git/git2_repository.hpp"
#include "support/crypto.hpp"

namespace {

namespace fs = std::filesystem;
using quorrel::services::git::fork_detection::detect_fork_blocking;
using quorrel::services::git::git2_repository::ask_credential_helpers;
using quorrel::services::git::git2_repository::CredentialCandidate;
using quorrel::services::git::git2_repository::CredentialProvider;
using quorrel::services::git::git2_repository::Git2Repository;
using Kind = CredentialCandidate::Kind;

// Checks fetching against real repositories: which refs a fetch or unshallow changes, when it is
// left out or refused, and which credentials it offers. Most tests clone a bare copy of a shared
// upstream, change the origin or the clone with git commands, open the clone through open_ok, call
// fetch_all or unshallow, and read the refs back with git. open_ok throws when opening fails,
// which ends the test at once. The credential tests put a helper into the temporary home's
// configuration and ask for candidates directly or through a local HTTP server. The last test
// compares heap use before and after repeated calls.
Git2Repository open_ok(const fs::path& p) {
  auto repo = Git2Repository::open(p);
  if (!repo.ok()) throw std::runtime_error(repo.error().chain());
  return std::move(*repo);
}

// Replaces the whole file, so writing .gitconfig again drops its earlier content. The stream is a
// temporary and closes at the end of the statement, so the text is on disk before git reads it.
void put_file(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

// A credential helper in the user's global configuration that answers every "get".
void configure_helper(const fs::path& home, const std::string& user, const std::string& password) {
  // The leading ! makes git run the value as a shell snippet, with the operation as $1, so store
  // and erase get no answer. The quotes are escaped twice: once for C++ and once for git's
  // configuration parser.
  put_file(home / ".gitconfig", "[credential]\n\thelper = \"!f() { test \\\"$1\\\" = get && { echo username=" +
                                      user + "; echo password=" + password + "; }; }; f\"\n");
}

class FetchTest : public kit::HomeTest {
 protected:
  // Leaves main with three commits and side with one more on top of them. The unshallow test
  // counts on these numbers, 3 and 4.
  FetchTest() {
    upstream.write("a.txt", "1\n");
    upstream.commit("one");
    upstream.write("a.txt", "2\n");
    upstream.commit("two");
    upstream.write("a.txt", "3\n");
    upstream.commit("three");
    upstream.branch("side");
    upstream.checkout("side");
    upstream.write("side.txt", "s\n");
    upstream.commit("side work");
    // A bare clone takes its HEAD from the branch checked out here, so this makes main the branch
    // that later clones check out.
    upstream.checkout("main");
    bare = std::make_unique<kit::GitRepo>(upstream.clone_bare());
  }

  std::string bare_url() const { return "file://" + bare->path().string(); }

  fs::path clone(const std::string& name, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"clone", "-q"};
    // Options have to come before the address and the target folder.
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(bare_url());
    args.push_back((dir.path() / name).string());
    upstream.git(args);
    return dir.path() / name;
  }

  kit::GitRepo upstream;
  // The origin that the clones see. New commits in upstream reach it only when a test pushes them,
  // so a clone can be made first and fall behind.
  std::unique_ptr<kit::GitRepo> bare;
  kit::TempDir dir;
};

TEST_F(FetchTest, FetchAllBringsOriginsNewBranchesAndCommits) {
  const fs::path path = clone("c");
  // The folder already holds the clone. Running init over an existing repository keeps its history
  // and refs, so this just gives a handle for git commands.
  kit::GitRepo local = kit::GitRepo::init(path);
  const std::string local_main = local.head();

  upstream.write("a.txt", "4\n");
  const std::string four = upstream.commit("four");
  // Branched after the commit, so main and fresh both point at it and one id serves for both
  // checks.
  upstream.branch("fresh");
  upstream.git("push", "-q", bare->path().string(), "main", "fresh");

  auto fetched = open_ok(path).fetch_all();
  ASSERT_TRUE(fetched.ok()) << fetched.error().chain();
  EXPECT_EQ(local.git("rev-parse", "refs/remotes/origin/main"), four);
  EXPECT_EQ(local.git("rev-parse", "refs/remotes/origin/fresh"), four);
  // The remote-tracking refs move, but the local branch stays where it was.
  EXPECT_EQ(local.head(), local_main);
}

// An origin on this machine is read first: when the fetch would change nothing here it is
// left out (FETCH_HEAD, which only a fetch writes, stays absent); anything it would change
// is fetched as before.
TEST_F(FetchTest, AFetchThatWouldChangeNothingIsLeftOut) {
  struct Case {
    const char* name;
    // Changes the origin or the clone; returns the ref of the clone to check and the commit
    // it should name afterwards ("" for none).
    std::function<std::pair<std::string, std::string>(kit::GitRepo& local)> change;
    bool fetches;
  };
  // The order matters, as the cases share one origin: "a new branch" creates fresh there, and "a
  // branch gone from the origin" deletes it again after its own clone has picked it up.
  const Case cases[] = {
      {"nothing new",
       [&](kit::GitRepo& local) {
         return std::make_pair(std::string("refs/remotes/origin/main"), local.git("rev-parse", "main"));
       },
       false},
      {"a branch moved on",
       [&](kit::GitRepo&) {
         upstream.write("a.txt", "moved\n");
         const std::string moved = upstream.commit("moved");
         upstream.git("push", "-q", bare->path().string(), "main");
         return std::make_pair(std::string("refs/remotes/origin/main"), moved);
       },
       true},
      {"a branch was forced back",
       [&](kit::GitRepo&) {
         // By now main has four commits, so main~1 is the third. The clone is at the fourth and
         // has to accept a move backwards.
         const std::string back = bare->git("rev-parse", "main~1");
         bare->git("update-ref", "refs/heads/main", back);
         return std::make_pair(std::string("refs/remotes/origin/main"), back);
       },
       true},
      {"a new branch",
       [&](kit::GitRepo&) {
         bare->git("branch", "fresh", "main");
         return std::make_pair(std::string("refs/remotes/origin/fresh"), bare->git("rev-parse", "main"));
       },
       true},
      {"a tracking ref gone here",
       [&](kit::GitRepo& local) {
         // Read before the ref is deleted. The origin has not changed here, so the decision to
         // fetch must compare its refs with those the clone really has.
         const std::string side = local.git("rev-parse", "refs/remotes/origin/side");
         local.git("update-ref", "-d", "refs/remotes/origin/side");
         return std::make_pair(std::string("refs/remotes/origin/side"), side);
       },
       true},
      // No pruning: a branch gone from the origin keeps its tracking ref.
      {"a branch gone from the origin",
       [&](kit::GitRepo& local) {
         bare->git("branch", "-D", "fresh");
         return std::make_pair(std::string("refs/remotes/origin/fresh"),
                               local.git("rev-parse", "refs/remotes/origin/fresh"));
       },
       false},
      // The origin is fetched unnamed, and such a fetch follows no tags.
      {"a new tag",
       [&](kit::GitRepo&) {
         bare->git("tag", "v1", "main");
         return std::make_pair(std::string("refs/tags/v1"), std::string());
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new clone for each case, named by its index (c-0, c-1 and so on). It starts level with the
    // origin as the earlier cases left it, and has no FETCH_HEAD.
    const fs::path path = clone(std::string("c-") + std::to_string(&c - cases));
    kit::GitRepo local = kit::GitRepo::init(path);
    const auto [ref, expected] = c.change(local);

    auto fetched = open_ok(path).fetch_all();
    ASSERT_TRUE(fetched.ok()) << fetched.error().chain();
    EXPECT_EQ(fs::exists(path / ".git" / "FETCH_HEAD"), c.fetches);
    // for-each-ref prints nothing for a missing ref, which matches the empty id expected for the
    // tag; rev-parse would fail instead.
    const std::string now_at = local.git("for-each-ref", "--format=%(objectname)", ref);
    EXPECT_EQ(now_at, expected);
  }
}

TEST_F(FetchTest, NoOriginFailsBeforeAnyNetworkAccess) {
  const fs::path path = clone("c");
  kit::GitRepo local = kit::GitRepo::init(path);
  // A remote still exists under another name, so this also shows that fetch_all does not fall back
  // to it.
  local.git("remote", "rename", "origin", "elsewhere");
  Git2Repository repo = open_ok(path);
  auto fetched = repo.fetch_all();
  ASSERT_FALSE(fetched.ok());
  EXPECT_EQ(fetched.error().message(), "Failed to find remote 'origin'");

  // Has to be shallow: on a complete clone unshallow succeeds without looking at the origin.
  const fs::path shallow = clone("s", {"--depth", "1"});
  kit::GitRepo(kit::GitRepo::init(shallow)).git("remote", "remove", "origin");
  auto unshallowed = open_ok(shallow).unshallow();
  ASSERT_FALSE(unshallowed.ok());
  EXPECT_EQ(unshallowed.error().message(), "Failed to find remote 'origin'");
}

TEST_F(FetchTest, UnshallowCompletesHistoryWithoutMovingLocalBranches) {
  const fs::path path = clone("s", {"--depth", "1"});
  kit::GitRepo local = kit::GitRepo::init(path);
  local.write("mine.txt", "local work\n");
  const std::string mine = local.commit("local commit");
  Git2Repository repo = open_ok(path);
  ASSERT_TRUE(repo.is_shallow());

  auto done = repo.unshallow();
  ASSERT_TRUE(done.ok()) << done.error().chain();
  // The same object is asked before and after, so the answer must follow the repository and not
  // the moment it was opened.
  EXPECT_FALSE(repo.is_shallow());
  EXPECT_FALSE(fs::exists(path / ".git" / "shallow"));
  EXPECT_EQ(local.git("rev-list", "--count", "refs/remotes/origin/main"), "3");
  // A clone with --depth 1 tracks just the checked-out branch, so finding side here, with its
  // three shared commits and its own, shows that unshallow also brings branches the clone did not
  // track.
  EXPECT_EQ(local.git("rev-list", "--count", "refs/remotes/origin/side"), "4");
  EXPECT_EQ(local.head(), mine);
  // The three upstream commits plus the local one: the local history now joins up with the
  // completed one.
  EXPECT_EQ(local.git("rev-list", "--count", "main"), "4");
  EXPECT_EQ(local.git("status", "--porcelain"), "");
}

// A configured refspec that writes local branches (it exists in the wild) must not move them:
// not the checked-out one under its index, not another with the same name as origin's.
TEST_F(FetchTest, NoFetchMovesALocalBranchWhateverTheRefspecSays) {
  upstream.write("a.txt", "4\n");
  const std::string four = upstream.commit("four");
  // The plus sign lets a fetch overwrite a ref even when commits are lost. The sets are a mirror
  // of the branches, the usual refspec with that mirror added, and a mirror of the whole ref
  // space.
  const std::vector<std::vector<std::string>> configured = {
      {"+refs/heads/*:refs/heads/*"},
      {"+refs/heads/*:refs/remotes/origin/*", "+refs/heads/*:refs/heads/*"},
      {"+refs/*:refs/*"},
  };
  // One way to fetch. Both are tried with the three refspec sets, giving clones r0 to r5;
  // unshallow needs a shallow clone or it returns early.
  struct Road {
    const char* name;
    std::vector<std::string> clone_options;
    std::function<support::Status(const Git2Repository&)> fetch;
  };
  const Road roads[] = {
      {"fetch", {}, [](const Git2Repository& r) { return r.fetch_all(); }},
      {"unshallow", {"--depth", "1"}, [](const Git2Repository& r) { return r.unshallow(); }},
  };
  int n = 0;
  for (const Road& road : roads) {
    for (const auto& specs : configured) {
      SCOPED_TRACE(std::string(road.name) + " with " + specs.back());
      const fs::path path = clone("r" + std::to_string(n++), road.clone_options);
      kit::GitRepo local = kit::GitRepo::init(path);
      // Starts at the clone's main, not at origin's side, so a refspec that writes local branches
      // would visibly move it.
      local.branch("side");
      const std::string side = local.git("rev-parse", "side");
      local.write("mine.txt", "local work\n");
      const std::string mine = local.commit("local commit");
      // In the first round this brings a commit that the clone lacks. Later clones already have
      // it, and there the local commit on main is what a mirroring refspec would overwrite.
      upstream.git("push", "-q", bare->path().string(), "main");
      // Drops the refspec that clone wrote. The loop then uses --add, because a plain set would
      // replace the first entry of a two-entry set.
      local.git("config", "--unset-all", "remote.origin.fetch");
      for (const auto& spec : specs) local.git("config", "--add", "remote.origin.fetch", spec);

      auto fetched = road.fetch(open_ok(path));
      ASSERT_TRUE(fetched.ok()) << fetched.error().chain();
      EXPECT_EQ(local.git("rev-parse", "main"), mine);
      EXPECT_EQ(local.git("rev-parse", "side"), side);
      EXPECT_EQ(local.git("status", "--porcelain"), "");
      // Must hold even when the configured refspecs do not mention refs/remotes/origin, so the
      // tracking refs are written whatever the configuration says.
      EXPECT_EQ(local.git("rev-parse", "refs/remotes/origin/main"), four);
    }
  }
}

// The automatic unshallow runs no program that only the repository's own config names: it is
// refused, saying which key, and the clone stays as it was.
TEST_F(FetchTest, UnshallowRefusesARepositoryThatNamesItsOwnPrograms) {
  const fs::path marks = dir.path() / "marks";
  fs::create_directories(marks);
  const fs::path program = dir.path() / "planted.sh";
  // Leaves a file named ran if it is ever started, so the absence of that file shows that no case
  // ran it.
  put_file(program, "#!/bin/sh\ntouch '" + marks.string() + "/ran'\nexit 1\n");
  fs::permissions(program, fs::perms::owner_all);
  struct Case {
    std::string key;
    std::string value;
    std::function<void(const fs::path& clone)> prepare;
  };
  // The keys are written in lower case, as the error message repeats them. Both the general
  // credential.helper and the form for one address must be caught.
  const Case cases[] = {
      {"core.sshcommand", program.string(), nullptr},
      {"core.gitproxy", program.string(), nullptr},
      {"credential.helper", program.string(), nullptr},
      {"credential.https://host.helper", program.string(), nullptr},
      // Run to list the refs of an object store the clone borrows from.
      {"core.alternaterefscommand", program.string(),
       [&](const fs::path& clone) { put_file(clone / ".git" / "objects" / "info" / "alternates", bare->path().string() + "/objects\n"); }},
      // A remote helper, found by a path relative to the working tree.
      {"remote.origin.vcs", "../planted",
       [&](const fs::path& clone) {
         // For a remote with this vcs value git looks for a program called git-remote-../planted.
         // As a path that is the file planted in a folder named "git-remote-..", which is created
         // here.
         fs::create_directories(clone / "git-remote-..");
         fs::copy_file(program, clone / "git-remote-.." / "planted");
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    // Shallow again, because a complete clone would return success before its configuration
    // matters.
    const fs::path path = clone("p" + std::to_string(n++), {"--depth", "1"});
    kit::GitRepo local = kit::GitRepo::init(path);
    // Written to the clone's own configuration. A helper in the user's global file, as
    // configure_helper writes it, is a different case.
    local.git("config", c.key, c.value);
    if (c.prepare) c.prepare(path);
    Git2Repository repo = open_ok(path);
    auto refused = repo.unshallow();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "Failed to unshallow repository");
    ASSERT_NE(refused.error().cause(), nullptr);
    // The outer message is the one a failed transfer also gives, so only the cause tells the user
    // which key stands in the way.
    EXPECT_EQ(refused.error().cause()->message(),
              "the repository's own config sets " + c.key + "; fetch its history by hand");
    EXPECT_TRUE(repo.is_shallow());
    EXPECT_FALSE(fs::exists(marks / "ran"));
  }
}

TEST_F(FetchTest, UnshallowOfACompleteCloneTouchesNothing) {
  const fs::path path = clone("c");
  kit::GitRepo local = kit::GitRepo::init(path);
  // Points at a folder that does not exist, so contact with the origin would fail. Success shows
  // that a complete clone is left alone.
  local.git("remote", "set-url", "origin", (dir.path() / "nowhere").string());
  EXPECT_TRUE(open_ok(path).unshallow().ok());
}

TEST_F(FetchTest, FailedUnshallowKeepsTheMarker) {
  const fs::path path = clone("s", {"--depth", "1"});
  kit::GitRepo local = kit::GitRepo::init(path);
  local.git("remote", "set-url", "origin", (dir.path() / "nowhere").string());
  Git2Repository repo = open_ok(path);
  auto done = repo.unshallow();
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error().message(), "Failed to unshallow repository");
  // The history is still cut off, and without the marker git would take the absent parent commits
  // for damage.
  EXPECT_TRUE(repo.is_shallow());
}

TEST_F(FetchTest, CredentialCandidatesInOrder) {
  // The content is no real key, so a candidate is offered because its file exists. Other usual key
  // names are absent and must be skipped without a gap in the sequence.
  put_file(home.path() / ".ssh" / "id_rsa", "key");
  put_file(home.path() / ".ssh" / "id_ecdsa", "key");
  configure_helper(home.path(), "helper-user", "s3cret");

  struct Step {
    // No value means that the provider has nothing more to offer.
    std::optional<Kind> kind;
    std::string user;
    std::string key;
  };
  struct Case {
    const char* name;
    std::string url;
    std::optional<std::string> user;
    // libgit2's bit mask of the credential types that the server accepts.
    unsigned allowed;
    std::vector<Step> steps;
  };
  const unsigned ssh = GIT_CREDENTIAL_SSH_KEY;
  const unsigned plain = GIT_CREDENTIAL_USERPASS_PLAINTEXT;
  // A user in the address is kept, and without one ssh falls back to git. The agent comes before
  // the key files, and id_rsa before id_ecdsa. A server that takes passwords gets the helper's
  // answer once and no keys; a request for just a user name gets nothing.
  const Case cases[] = {
      {"ssh with a user", "ssh://alice@host/x.git", std::string("alice"), ssh,
       {{Kind::SshAgent, "alice", ""},
        {Kind::SshKeyFile, "alice", "id_rsa"},
        {Kind::SshKeyFile, "alice", "id_ecdsa"},
        {std::nullopt, "", ""}}},
      {"ssh without a user", "ssh://host/x.git", std::nullopt, ssh,
       {{Kind::SshAgent, "git", ""}, {Kind::SshKeyFile, "git", "id_rsa"}}},
      {"https", "https://host/x.git", std::nullopt, plain,
       {{Kind::UserPassword, "helper-user", ""}, {std::nullopt, "", ""}}},
      {"user name only", "ssh://host/x.git", std::nullopt, GIT_CREDENTIAL_USERNAME,
       {{std::nullopt, "", ""}}},
  };
  for (const auto& c : cases) {
    // The provider remembers what it has offered and moves on with each call, as libgit2 asks
    // again after a refusal. A shared one would start the next case half used.
    CredentialProvider provider(home.path());
    for (const auto& step : c.steps) {
      auto got = provider.next(c.url, c.user, c.allowed);
      // Stops the test on a mismatch, so past the continue both optionals hold a value and can be
      // read.
      ASSERT_EQ(got.has_value(), step.kind.has_value()) << c.name;
      if (!got) continue;
      EXPECT_EQ(got->kind, *step.kind) << c.name;
      EXPECT_EQ(got->username, step.user) << c.name;
      if (got->kind == Kind::SshKeyFile) {
        EXPECT_EQ(got->key_file.filename(), step.key) << c.name;
      }
      if (got->kind == Kind::UserPassword) {
        EXPECT_EQ(got->password, "s3cret") << c.name;
      }
    }
  }

  // Without a known home only the agent is tried.
  CredentialProvider homeless(std::nullopt);
  EXPECT_EQ(homeless.next("ssh://host/x", std::nullopt, ssh)->kind, Kind::SshAgent);
  // The key files written above still exist in the fixture's home, so an empty second answer shows
  // that the provider looks only in the home it was given.
  EXPECT_FALSE(homeless.next("ssh://host/x", std::nullopt, ssh).has_value());
}

TEST_F(FetchTest, CredentialHelpersAreAskedWithoutPrompting) {
  // No helper configured: nothing, and no prompt that would hang.
  EXPECT_FALSE(ask_credential_helpers("https://host/x.git", std::nullopt).has_value());

  configure_helper(home.path(), "helper-user", "s3cret");
  // The same question had no answer a moment ago, so the configuration is read at each call and
  // not kept.
  auto answer = ask_credential_helpers("https://host/x.git", std::nullopt);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, std::make_pair(std::string("helper-user"), std::string("s3cret")));
  // An address with a line break could smuggle attributes into the helper's input.
  EXPECT_FALSE(ask_credential_helpers("https://host/x.git\nhost=evil", std::nullopt).has_value());
}

TEST_F(FetchTest, HttpsFetchOffersTheHelpersAnswerOnceThenGivesUp) {
  configure_helper(home.path(), "helper-user", "s3cret");
  kit::FakeHttpServer server;
  // A fetch over HTTP begins with a GET below the repository's address. The 401 with a Basic
  // challenge is what makes libgit2 ask for a user name and password.
  server.on_prefix("GET", "/team/app.git",
                   kit::Reply(401, "denied", {{"WWW-Authenticate", "Basic realm=\"git\""}}));
  const fs::path path = clone("c");
  kit::GitRepo local = kit::GitRepo::init(path);
  // The clone is made from the local origin first and pointed at the server afterwards, as the
  // server has no repository to clone.
  local.git("remote", "set-url", "origin", server.url() + "/team/app.git");

  auto fetched = open_ok(path).fetch_all();
  ASSERT_FALSE(fetched.ok());
  EXPECT_EQ(fetched.error().message(), "Failed to fetch all branches");
  ASSERT_NE(fetched.error().cause(), nullptr);
  // The helper's pair was refused and no candidate is left. The cause says so, while the outer
  // message just names the failed operation.
  EXPECT_EQ(fetched.error().cause()->message(), "No valid credentials found");

  const std::string expected =
      "Basic " + support::crypto::base64_encode("helper-user:s3cret");
  int with_auth = 0;
  for (const auto& r : server.requests()) {
    if (r.has_header("Authorization")) {
      ++with_auth;
      EXPECT_EQ(r.header("Authorization"), expected);
    }
  }
  // Counts requests that carry the header. A provider that kept answering would have the same pair
  // sent again after every 401.
  EXPECT_EQ(with_auth, 1);
}

// Reading a repository's remotes keeps no memory behind, however many entries the user's
// configuration holds: the application reads them on every project switch.
TEST_F(FetchTest, ReadingTheRemotesKeepsNoMemory) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator keeps its own account of the heap";
#endif
  std::string config;
  // The thirty entries make a leak per configuration entry grow large enough to measure.
  // pushInsteadOf applies to pushes, and no address here starts with m0: to m29:, so the fetch
  // itself is unaffected.
  for (int i = 0; i < 30; ++i) {
    config += "[url \"https://mirror-" + std::to_string(i) + ".example/\"]\n\tpushInsteadOf = m" +
              std::to_string(i) + ":\n";
  }
  put_file(home.path() / ".gitconfig", config);
  const fs::path path = clone("c");
  // Gives fork detection a second remote to read. Its address is not contacted, because fetch_all
  // deals with origin.
  kit::GitRepo(kit::GitRepo::init(path)).add_remote("upstream", "git@github.com:team/app.git");
  // No `gh`: fork detection reads the remotes itself.
  kit::TempDir no_programs;
  kit::ScopedEnv env;
  // Comes after the clone and the added remote, as those steps need to find git. The calls
  // measured below must manage without a program on the PATH.
  env.set("PATH", no_programs.path().string());

  struct Case {
    const char* name;
    std::function<void()> run;
  };
  // The first case must succeed or its figure would mean nothing. The result of fork detection is
  // dropped, since only the memory it keeps matters here.
  const Case cases[] = {
      {"fetch", [&] { ASSERT_TRUE(open_ok(path).fetch_all().ok()); }},
      {"fork detection", [&] { (void)detect_fork_blocking(path); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < 2; ++i) c.run();  // libgit2's one-time set-up
    // uordblks counts the bytes in use, so memory that was freed but kept by the allocator for
    // reuse does not look like a leak.
    const std::size_t before = ::mallinfo2().uordblks;
    for (int i = 0; i < 20; ++i) c.run();
    const std::size_t after = ::mallinfo2().uordblks;
    // Allows 1 MiB over 20 calls, about 51 KiB a call, which leaves room for small caches. The
    // limit is added to before because after - before is unsigned and would wrap if the heap had
    // shrunk.
    EXPECT_LT(after, before + (std::size_t{1} << 20))
        << "20 calls kept " << (after - before) / 1024 << " KiB";
  }
}

}  // namespace
