// Writers killed with SIGKILL in the middle of their work. The engine started again the way the
// application starts must find every write that was acknowledged, read every stored file, and
// keep nothing of the cut write: no temporary file, no upload folder, plain diff, zip or graph
// archive.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/paths.hpp"
#include "kit/env.hpp"
#include "kit/eventually.hpp"
#include "kit/fake_http.hpp"
#include "kit/gate.hpp"
#include "kit/git_repo.hpp"
#include "kit/temp_home.hpp"
#include "quorrel/services/api/api_service.hpp"
#include "quorrel/services/api/cloud_fixture.hpp"
#include "quorrel/services/api/pending_sync_queue.hpp"
#include "quorrel/services/diff/diff_service.hpp"
#include "quorrel/services/git/git_service.hpp"
#include "quorrel/services/repo/graph.hpp"
#include "quorrel/services/storage/encryption.hpp"
#include "quorrel/services/storage/storage.hpp"
#include "quorrel/state.hpp"
#include "support/fs.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using quorrel::services::api::ApiService;
using quorrel::services::api::ApiServiceOptions;
using quorrel::services::api::PendingItem;
using quorrel::services::api::PendingKind;
using quorrel::services::api::PendingSyncQueue;
using quorrel::services::storage::StorageCache;
using quorrel::state::QuorrelState;

const std::string kOrigin = "github.com:team/app";

// A forked child running `body`, which writes one byte to the given descriptor for every write
// it has seen acknowledged. The child never outlives its owner.
class Child {
 public:
  explicit Child(const std::function<void(int ack_fd)>& body) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      // Nothing may unwind into the test runner's copy in this process.
      try {
        body(fds[1]);
      } catch (...) {
        ::_exit(5);
      }
      ::_exit(0);
    }
    ::close(fds[1]);
    acks_ = fds[0];
  }
  ~Child() {
    kill();
    if (acks_ >= 0) ::close(acks_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0 && acks_ >= 0; }

  // Waits for the next acknowledgement; false once the child is gone without sending one.
  bool next_ack() {
    char c = 0;
    for (;;) {
      const ssize_t n = ::read(acks_, &c, 1);
      if (n == 1) {
        ++acks_seen_;
        return true;
      }
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
  }

  // True once the child has ended on its own.
  bool ended() {
    if (pid_ <= 0) return true;
    if (::waitpid(pid_, &status_, WNOHANG) != pid_) return false;
    pid_ = -1;
    return true;
  }

  // SIGKILL, then reaped, so that its process id is known dead.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

  // Every acknowledgement the child sent; call after kill().
  int all_acks() {
    while (next_ack()) {
    }
    return acks_seen_;
  }

  bool killed() const { return WIFSIGNALED(status_) && WTERMSIG(status_) == SIGKILL; }
  int status() const { return status_; }

 private:
  pid_t pid_ = -1;
  int acks_ = -1;
  int acks_seen_ = 0;
  int status_ = 0;
};

void ack(int fd) {
  const char c = 'a';
  while (::write(fd, &c, 1) < 0 && errno == EINTR) {
  }
}

// What an interrupted write or upload may leave.
bool is_leftover(const std::string& name) {
  return name.find(".tmp-") != std::string::npos || name.rfind("upload-", 0) == 0 || name.rfind("graph_", 0) == 0 ||
         name.find(".unreadable-") != std::string::npos;
}

// Entries below `root` that an interrupted write or upload left, or a store set aside as
// unreadable.
std::vector<std::string> leftovers_below(const fs::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (is_leftover(it->path().filename().string())) out.push_back(fs::relative(it->path(), root).string());
  }
  return out;
}

// The numbers 0..n-1.
std::vector<int> first(int n) {
  std::vector<int> out;
  for (int i = 0; i < n; ++i) out.push_back(i);
  return out;
}

// In a child: the engine's store and a client signed in as "u1", as the engine has them.
struct Client {
  std::shared_ptr<StorageCache> store;
  std::shared_ptr<ApiService> api;
};

Client signed_in_client(const std::string& base) {
  auto store = StorageCache::load(std::make_shared<std::mutex>());
  if (!store.ok()) ::_exit(2);
  ApiServiceOptions options;
  options.base_url = base;
  options.spawn_background = [](std::function<void()>) {};
  auto api = ApiService::create(*store, std::move(options));
  api->set_auth(cloud_test::auth_response("access-1", "refresh-1"));
  if (!api->get_user() || !api->save_auth().ok()) ::_exit(3);
  return {*store, api};
}

class KilledWriters : public ::testing::Test {
 protected:
  void SetUp() override { env.set("VELK_API_URL", base()); }
  void TearDown() override {
    state.reset();
    gate->open();
  }

  std::string base() const { return cloud.url() + "/v2"; }

  // The engine as the application starts it.
  void restart() {
    state.reset();
    quorrel::services::storage::encryption::KEY_CACHE.clear();
    auto created = QuorrelState::create();
    ASSERT_TRUE(created.ok()) << created.error().chain();
    state = std::shared_ptr<QuorrelState>(std::move(created).value());
  }

  // After the restart: nothing left of the cut write, and the store was read, not set aside.
  void expect_clean_start() {
    EXPECT_EQ(leftovers_below(home.path()), std::vector<std::string>{});
    ASSERT_TRUE(state->api->get_user()) << "the stored sign-in was not read";
    EXPECT_EQ(state->api->get_user()->id, "u1");
  }

  kit::TempHome home;
  kit::ScopedEnv env;
  std::shared_ptr<kit::Gate> gate = std::make_shared<kit::Gate>();
  kit::FakeHttpServer cloud;
  std::shared_ptr<QuorrelState> state;
};

// One kind of acknowledged write, made again and again in a child until it is killed.
struct Writer {
  const char* what;
  // In the child: prepares, then returns the write of entry i (true once it is acknowledged).
  std::function<std::function<bool(int)>(const std::string& base)> open;
  // After the restart: the entries found, in order.
  std::function<std::vector<int>(QuorrelState&)> read_back;
};

const std::vector<Writer>& writers() {
  static const std::vector<Writer> table = {
      {"settings store",
       [](const std::string& base) -> std::function<bool(int)> {
         auto client = signed_in_client(base);
         return [client](int i) {
           return client.store->write([i](json& root) { root["written"].push_back(i); }).ok();
         };
       },
       [](QuorrelState& s) {
         return s.storage->read([](const json& root) {
           std::vector<int> out;
           if (root.contains("written")) out = root["written"].get<std::vector<int>>();
           return out;
         });
       }},
      {"pending sync queue",
       [](const std::string& base) -> std::function<bool(int)> {
         auto api = signed_in_client(base).api;
         auto queue = std::make_shared<PendingSyncQueue>(PendingSyncQueue::default_path(), [api] {
           auto user = api->get_user();
           return user ? user->id : std::string();
         });
         return [api, queue](int i) {
           return queue->enqueue(PendingItem{PendingKind::IntentPatch, "i" + std::to_string(i), {{"status", "active"}}})
               .ok();
         };
       },
       [](QuorrelState& s) {
         std::vector<int> out;
         for (const auto& e : s.pending_sync->entries()) {
           EXPECT_EQ(e.owner, "u1");
           out.push_back(std::stoi(e.item.intent_id.substr(1)));
         }
         return out;
       }},
  };
  return table;
}

// These held before the start-up sweep was widened: they guard the atomic writes of the store
// and the queue. A child writes without pause and is killed after a given number of
// acknowledged writes, wherever its next write happens to be.
TEST_F(KilledWriters, EveryAcknowledgedWriteOfTheStoreAndTheQueueSurvivesAKill) {
  for (const Writer& writer : writers()) {
    for (const int kill_after : {1, 3, 20, 60}) {
      SCOPED_TRACE(::testing::Message() << writer.what << ", killed after " << kill_after << " writes");
      state.reset();
      kit::remove_tree(support::paths::velk_base_dir());
      {
        Child child([&](int ack_fd) {
          auto write = writer.open(base());
          for (int i = 0;; ++i) {
            if (!write(i)) ::_exit(4);
            ack(ack_fd);
          }
        });
        ASSERT_TRUE(child.started());
        for (int i = 0; i < kill_after; ++i) ASSERT_TRUE(child.next_ack()) << "the child stopped writing";
        child.kill();
        ASSERT_TRUE(child.killed()) << child.status();
        const int acknowledged = child.all_acks();
        restart();
        const std::vector<int> found = writer.read_back(*state);
        // What was acknowledged is there; the write in flight may have landed or not.
        ASSERT_GE(found.size(), static_cast<std::size_t>(acknowledged));
        ASSERT_LE(found.size(), static_cast<std::size_t>(acknowledged) + 1);
        EXPECT_EQ(found, first(static_cast<int>(found.size())));
        expect_clean_start();
      }
    }
  }
}

// A child killed while the cloud holds its upload: the diff's archive, or the graph archive, is
// on disk at that moment, and the next start removes it.
TEST_F(KilledWriters, UploadsKilledMidwayLeaveNothingAfterARestart) {
  kit::GitRepo repo;
  repo.write("a.txt", "one\ntwo\n");
  const std::string csha = repo.commit("base");
  const std::string initial = repo.git("rev-list", "--max-parents=0", "HEAD");
  repo.write("a.txt", "one\nTWO\nthree\n");
  repo.write("b.txt", "secret plan\n");

  struct Upload {
    const char* what;
    std::string path;
    std::function<void(const std::string& base)> run;  // in the child
    std::vector<std::string> on_disk;         // names present while the cloud holds the upload
  };
  const std::vector<Upload> uploads = {
      {"diff upload", "/v2/repos/peers",
       [&](const std::string& base) {
         auto api = signed_in_client(base).api;
         auto git = std::make_shared<quorrel::services::git::GitService>(0);
         quorrel::services::diff::DiffService diff(git, api, support::paths::work_dir(), std::chrono::milliseconds(0));
         quorrel::services::diff::DiffUploadRequest request;
         request.root = repo.path().string();
         request.origin = kOrigin;
         request.csha = csha;
         request.initial_commit = initial;
         request.client_id = "0";
         request.force = true;
         (void)diff.send_project_diffs(request);
       },
       // The archive is a file without a name: a kill leaves nothing of it to find.
       {}},
      {"graph upload", "/v2/repos/graph",
       [&](const std::string& base) {
         auto api = signed_in_client(base).api;
         auto git = std::make_shared<quorrel::services::git::GitService>(0);
         quorrel::services::repo::graph::GraphService graph(support::paths::work_dir(), git, api);
         (void)graph.send_repo_graph(repo.path().string(), kOrigin, "0");
       },
       {"graph_"}},
  };

  for (const Upload& upload : uploads) {
    SCOPED_TRACE(upload.what);
    state.reset();
    kit::remove_tree(support::paths::velk_base_dir());
    kit::remove_tree(support::paths::work_dir());
    auto held = std::make_shared<kit::Gate>();
    gate = held;
    cloud.on("POST", upload.path, [held](const kit::Request&) {
      held->wait();
      return kit::Reply::json(200, json::object());
    });
    const std::size_t before = cloud.requests_for("POST", upload.path).size();
    {
      Child child([&](int) { upload.run(base()); });
      ASSERT_TRUE(child.started());
      ASSERT_TRUE(kit::eventually(
          [&] { return cloud.requests_for("POST", upload.path).size() > before || child.ended(); }));
      ASSERT_FALSE(child.ended()) << "the child ended before its upload reached the cloud: " << child.status();
      // The kill comes while these are on disk.
      const std::vector<std::string> present = leftovers_below(support::paths::work_dir());
      for (const std::string& name : upload.on_disk) {
        bool found = false;
        for (const std::string& p : present) found = found || fs::path(p).filename().string().find(name) != std::string::npos;
        EXPECT_TRUE(found) << name << " is not on disk during the upload";
      }
      child.kill();
      ASSERT_TRUE(child.killed()) << child.status();
    }
    held->open();
    restart();
    expect_clean_start();
  }
}

}  // namespace
