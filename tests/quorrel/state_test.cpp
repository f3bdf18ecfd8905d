// Tests of the engine state: store loading, languages, channels, threads ended on teardown.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/paths.hpp"
#include "kit/eventually.hpp"
#include "kit/git_repo.hpp"
#include "kit/log_capture.hpp"
#include "kit/temp_home.hpp"
#include "kit/threads.hpp"
#include "quorrel/runtime.hpp"
#include "quorrel/services/api/cloud_fixture.hpp"
#include "quorrel/services/git/git_service.hpp"
#include "quorrel/services/repo/repo_service.hpp"
#include "quorrel/services/storage/storage.hpp"
#include "quorrel/state.hpp"
#include "support/fs.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using quorrel::state::QuorrelState;

std::unique_ptr<QuorrelState> make_state() {
  auto created = QuorrelState::create();
  EXPECT_TRUE(created.ok()) << created.error().chain();
  return created.ok() ? std::move(created).value() : nullptr;
}

class StateTest : public kit::HomeTest {};

TEST_F(StateTest, StartsEmptyWithoutAStoreFile) {
  auto state = make_state();
  ASSERT_TRUE(state);
  const fs::path store = support::paths::velk_base_dir() / ".storage.quv";
  EXPECT_EQ(state->storage->read([](const json& v) { return v; }), json::object());
  EXPECT_FALSE(fs::exists(store)) << "nothing is written until the first change";
  EXPECT_TRUE(state->timers->empty());
  EXPECT_TRUE(state->client_languages.empty());
  EXPECT_EQ(state->config, quorrel::config::Config::make_default());
  EXPECT_TRUE(state->api && state->git && state->graph && state->repo && state->repo_mutex && state->worktree_bindings && state->workspaces);
}

// In the encrypted form, but not decryptable for a reason other than a changed key: start-up
// goes on with an empty store and the file is kept aside. A store that cannot be read at all
// ends start-up, saying why.
TEST_F(StateTest, UndecryptableStoreIsSetAsideButUnreadableStoreEndsStartUp) {
  const fs::path store = support::paths::velk_base_dir() / ".storage.quv";
  ASSERT_TRUE(support::fs::atomic_write(store, "abcd:abcd:abcd", 0600).ok());
  {
    auto state = make_state();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->storage->read([](const json& v) { return v; }), json::object());
    EXPECT_FALSE(fs::exists(store));
  }
  fs::create_directories(store / "in-the-way");
  auto created = QuorrelState::create();
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error().message(), "Failed to load StorageCache from .storage.quv");
  ASSERT_NE(created.error().cause(), nullptr);
  EXPECT_NE(created.error().chain().find("cannot read the storage file"), std::string::npos) << created.error().chain();
}

TEST_F(StateTest, KeepsEarlierSettingsFromTheStore) {
  {
    auto state = make_state();
    ASSERT_TRUE(state);
    ASSERT_TRUE(state->storage->write([](json& v) { v["userLanguages"] = {{"0", "de"}}; }).ok());
  }
  auto state = make_state();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->storage->read([](const json& v) { return v.value("userLanguages", json()); }),
            (json{{"0", "de"}}));
}

// The start says whether a sign-in was restored, and why not when none was.
TEST_F(StateTest, TheStartSaysWhetherASignInWasRestored) {
  const std::string restored = "Successfully loaded persisted auth state";
  const std::string none = "No persisted auth found or failed to load: No stored auth found in .storage.quv";
  {
    kit::LogCapture logs;
    ASSERT_TRUE(make_state());
    EXPECT_EQ(logs.count(restored), 0u);
    EXPECT_EQ(logs.count(none), 1u);
  }
  {
    auto state = make_state();
    ASSERT_TRUE(state);
    ASSERT_TRUE(state->storage->write([](json& v) { v["auth"] = cloud_test::auth_reply("access-1", "refresh-1"); }).ok());
  }
  kit::LogCapture logs;
  auto state = make_state();
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->api->is_authenticated());
  EXPECT_EQ(logs.count(restored), 1u);
  EXPECT_EQ(logs.count("No persisted auth found"), 0u);
}

TEST_F(StateTest, LanguagesArePerClientWithEnglishAsDefault) {
  auto state = make_state();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->get_user_language("vscode-1"), "en");

  state->set_user_language("vscode-1", "fr");
  state->set_user_language("cursor-1", "ja");
  state->set_user_language("vscode-1", "de");
  struct Case {
    const char* client;
    const char* language;
  };
  for (const Case& c : {Case{"vscode-1", "de"}, Case{"cursor-1", "ja"}, Case{"0", "en"},
                        Case{"VSCODE-1", "en"}, Case{"", "en"}}) {
    SCOPED_TRACE(c.client);
    EXPECT_EQ(state->get_user_language(c.client), c.language);
  }
  // Languages live in memory only; the store keeps what the user saved.
  EXPECT_EQ(state->storage->read([](const json& v) { return v; }), json::object());
}

TEST_F(StateTest, ClearingTheSessionForgetsGitOutputsButKeepsLanguages) {
  auto state = make_state();
  ASSERT_TRUE(state);
  kit::GitRepo repo;
  repo.commit("first");
  const std::vector<std::string> status = {"status", "--porcelain"};
  EXPECT_EQ(*state->git->command(repo.path().string(), status), "");
  state->set_user_language("vscode-1", "fr");

  repo.write("new.txt", "x");
  state->clear_all_session_state();
  EXPECT_EQ(*state->git->command(repo.path().string(), status), "?? new.txt\n");
  EXPECT_EQ(state->get_user_language("vscode-1"), "fr");
}

// Each channel keeps its last N values for a slow subscriber: one more and the oldest is lost.
template <typename T>
void expect_capacity(const support::Broadcast<T>& tx, std::size_t capacity, const T& item) {
  auto rx = tx.subscribe();
  for (std::size_t i = 0; i <= capacity; ++i) EXPECT_EQ(tx.send(item), 1u);
  auto first = rx.try_recv();
  ASSERT_TRUE(first.is(support::RecvError::lagged));
  EXPECT_EQ(first.missed, 1u);
  std::size_t kept = 0;
  while (rx.try_recv().ok()) ++kept;
  EXPECT_EQ(kept, capacity);
}

TEST_F(StateTest, ChannelsHaveTheirCapacitiesAndDropWhatNobodyHears) {
  auto state = make_state();
  ASSERT_TRUE(state);
  namespace ch = quorrel::channels;
  {
    SCOPED_TRACE("stream progress");
    expect_capacity(state->stream_progress_tx, 16, ch::StreamProgress{});
  }
  {
    SCOPED_TRACE("agent output");
    expect_capacity(state->claude_code_tx, 128, ch::ClaudeCodeChunk{});
  }
  {
    SCOPED_TRACE("inference progress");
    expect_capacity(state->inference_progress_tx, 32, ch::InferenceProgressUpdate{});
  }
  {
    SCOPED_TRACE("server events for extensions");
    expect_capacity(state->sse_extension_tx, 256, json(1));
  }
  {
    SCOPED_TRACE("sync events");
    expect_capacity(state->sse_sync_tx, 256, json(1));
  }

  // Sent before anyone subscribed: lost, and no failure for the engine.
  EXPECT_EQ(state->sse_sync_tx.send(json{{"type", "early"}}), 0u);
  auto rx = state->sse_sync_tx.subscribe();
  EXPECT_EQ(state->sse_sync_tx.send(json{{"type", "late"}}), 1u);
  auto got = rx.try_recv();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ((*got.value)["type"], "late");
  EXPECT_TRUE(rx.try_recv().is(support::RecvError::empty));
}

// No thread of the engine outlives it: not the run time's workers, not the keeper, not a
// long-lived task that nobody stopped.
TEST_F(StateTest, DestroyingTheStateLeavesNoEngineThread) {
  ASSERT_TRUE(kit::start_a_first_thread());
  const std::size_t before = kit::thread_count();
  auto state = make_state();
  ASSERT_TRUE(state);
  EXPECT_GT(kit::thread_count(), before);

  auto stopped = std::make_shared<std::atomic<bool>>(false);
  auto running = std::make_shared<std::atomic<bool>>(false);
  state->background_tasks().add(
      "global_sync", [stopped, running](QuorrelState&) {
        return quorrel::tasks::Launch{[stopped, running](quorrel::runtime::Runtime& rt) {
                                        return rt.spawn("sync", [stopped, running](std::stop_token st) {
                                          running->store(true);
                                          while (quorrel::runtime::sleep_for(st, 1h)) {
                                          }
                                          stopped->store(true);
                                        });
                                      },
                                      ""};
      });
  state->start_periodic_sync();
  ASSERT_TRUE(kit::eventually([&] { return running->load(); }));

  state.reset();
  EXPECT_TRUE(stopped->load());
  EXPECT_TRUE(kit::thread_count_back_to(before)) << kit::thread_count() << " threads, " << before << " before";
}

// What the registry runs in the background (a new project's watcher, an agent's diff publish)
// ends before the engine does, instead of going on with what the engine leaves behind.
TEST_F(StateTest, DestroyingTheStateWaitsForTheRegistrysBackgroundWork) {
  ASSERT_TRUE(kit::start_a_first_thread());
  const std::size_t before = kit::thread_count();
  auto state = make_state();
  ASSERT_TRUE(state);
  const std::weak_ptr<quorrel::runtime::Runtime> runtime = state->runtime;
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  state->repo->run_in_background("probe", [runtime, started, finished] {
    started->store(true);
    // Still busy when the engine begins to go.
    while (true) {
      const auto rt = runtime.lock();
      if (!rt || rt->is_stopped()) break;
      std::this_thread::sleep_for(1ms);
    }
    // And still finishing a while after: an engine that does not wait is gone by now.
    std::this_thread::sleep_for(200ms);
    finished->store(true);
  });
  ASSERT_TRUE(kit::eventually([&] { return started->load(); }));

  state.reset();
  EXPECT_TRUE(finished->load());
  EXPECT_TRUE(kit::thread_count_back_to(before)) << kit::thread_count() << " threads, " << before << " before";
}

}  // namespace
