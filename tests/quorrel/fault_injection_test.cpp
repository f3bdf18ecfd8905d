// Faults injected into a real engine: stored files that cannot be written, a sign-in whose save
// fails, sign-outs with writes still queued, damaged stored files. Each reply must tell the
// truth, and what a restart finds must match what was answered.
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/paths.hpp"
#include "kit/blocked_file.hpp"
#include "kit/child_report.hpp"
#include "kit/env.hpp"
#include "kit/fake_http.hpp"
#include "kit/temp_home.hpp"
#include "quorrel/services/api/api_service.hpp"
#include "quorrel/services/api/cloud_fixture.hpp"
#include "quorrel/services/api/pending_sync_queue.hpp"
#include "quorrel/services/storage/encryption.hpp"
#include "quorrel/services/storage/storage.hpp"
#include "quorrel/state.hpp"
#include "support/fs.hpp"

namespace {

namespace fs = std::filesystem;
using cloud_test::auth_reply;
using cloud_test::auth_response;
using nlohmann::json;
using quorrel::services::api::PendingItem;
using quorrel::services::api::PendingKind;
using quorrel::state::QuorrelState;

using kit::BlockedFile;

class FaultInjection : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("VELK_API_URL", cloud.url() + "/v2");
    state = start();
  }

  // The engine as the application builds it; a second call is a restart.
  std::shared_ptr<QuorrelState> start() {
    quorrel::services::storage::encryption::KEY_CACHE.clear();
    auto created = QuorrelState::create();
    EXPECT_TRUE(created.ok()) << created.error().chain();
    return created.ok() ? std::shared_ptr<QuorrelState>(std::move(created).value()) : nullptr;
  }

  void restart() {
    state.reset();
    state = start();
    ASSERT_TRUE(state);
  }

  json request(const std::string& domain, const std::string& action, const json& data = json::object()) {
    json message = {{"domain", domain}, {"action", action}, {"data", data}, {"quv", "0"}, {"_msgId", 1}};
    auto reply = state->handle_message(message.dump());
    EXPECT_TRUE(reply.ok()) << reply.error().message();
    return reply.ok() ? json::parse(*reply) : json();
  }

  fs::path store_file() const { return support::paths::velk_base_dir() / ".storage.quv"; }

  kit::TempHome home;
  kit::FakeHttpServer cloud;
  kit::ScopedEnv env;
  std::shared_ptr<QuorrelState> state;
};

// A settings change whose store write fails answers failure, and is not applied anyway: not in
// memory, not by a later write, not after a restart.
TEST_F(FaultInjection, SettingsWhoseWriteFailsAreNotAppliedLater) {
  struct Case {
    const char* action;
    json data;
    std::function<std::string(const QuorrelState&)> read;
    std::string before;
  };
  const std::vector<Case> cases = {
      {"set-language", {{"language", "ja"}}, [](const QuorrelState& s) { return s.api->get_user_language("0"); },
       "de"},
      {"set-api-key", {{"provider", "anthropic"}, {"apiKey", "sk-ant-new"}},
       [](const QuorrelState& s) { return s.api->get_anthropic_api_key().value_or(""); }, "sk-ant-old"},
      {"set-api-key", {{"provider", "openrouter"}, {"apiKey", "sk-or-new"}},
       [](const QuorrelState& s) { return s.api->get_open_router_api_key().value_or(""); }, "sk-or-old"},
  };
  ASSERT_TRUE(state->api->save_user_language("0", "de").ok());
  ASSERT_TRUE(state->api->save_anthropic_api_key("sk-ant-old").ok());
  ASSERT_TRUE(state->api->save_open_router_api_key("sk-or-old").ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data.dump());
    {
      BlockedFile blocked(store_file());
      const json reply = request("user", c.action, c.data);
      EXPECT_TRUE(reply.contains("err")) << reply.dump();
      EXPECT_EQ(c.read(*state), c.before);
    }
    // The next good write must not carry the refused change along.
    ASSERT_TRUE(state->api->save_orchestration_scope("all").ok());
    EXPECT_EQ(c.read(*state), c.before);
    restart();
    EXPECT_EQ(c.read(*state), c.before);
  }
}

// A sign-in that could not be saved would be gone after a restart: it is not reported as one.
TEST_F(FaultInjection, SignInWhoseSaveFailsIsNotReportedAsSignedIn) {
  cloud.on("POST", "/v2/auth/login", kit::Reply::json(200, auth_reply("access-1", "refresh-1")));
  {
    BlockedFile blocked(store_file());
    const json reply = request("auth", "login", {{"email", "ana@example.com"}, {"password", "pw"}});
    ASSERT_TRUE(reply["data"].is_string()) << reply.dump();
    EXPECT_EQ(reply["data"].get<std::string>().rfind("Signed in, but the sign-in could not be saved", 0), 0u)
        << reply.dump();
    EXPECT_FALSE(reply.contains("_broadcast_auth_change"));
    EXPECT_FALSE(state->api->is_authenticated());
  }
  restart();
  EXPECT_FALSE(state->api->is_authenticated());

  // With the disk back, the same sign-in is saved and survives.
  const json again = request("auth", "login", {{"email", "ana@example.com"}, {"password", "pw"}});
  EXPECT_EQ(again["data"]["success"], true) << again.dump();
  restart();
  EXPECT_TRUE(state->api->is_authenticated());
}

// What a failed sign-in answers says why.
TEST_F(FaultInjection, FailedSignInsSayWhy) {
  struct Case {
    std::optional<kit::Reply> reply;  // none: nothing listens
    std::string answer;
  };
  const std::vector<Case> cases = {
      {kit::Reply{429, "slow down"}, "Login failed: the cloud service answered 429 (too many attempts, try again later)"},
      {kit::Reply{500, "boom"}, "Login failed: the cloud service answered 500 (the service is unavailable or failing, "
                                "try again later)"},
      {kit::Reply{503, "down"}, "Login failed: the cloud service answered 503 (the service is unavailable or failing, "
                                "try again later)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    cloud.on("POST", "/v2/auth/login", *c.reply);
    const json reply = request("auth", "login", {{"email", "ana@example.com"}, {"password", "pw"}});
    EXPECT_EQ(reply["data"], c.answer);
  }
  env.set("VELK_API_URL", "http://127.0.0.1:1/v2");
  restart();
  const json unreachable = request("auth", "login", {{"email", "ana@example.com"}, {"password", "pw"}});
  ASSERT_TRUE(unreachable["data"].is_string());
  const std::string text = unreachable["data"];
  EXPECT_EQ(text.rfind("Login failed: ", 0), 0u) << text;
  EXPECT_GT(text.size(), std::string("Login failed: ").size()) << text;
}

// Writes queued for one user are never sent under the next one: a sign-out forgets them with the
// file, and an entry left from another user waits for that user.
TEST_F(FaultInjection, QueuedWritesOfASignedOutUserAreNeverSentForTheNext) {
  cloud.on("POST", "/v2/auth/login", kit::Reply::json(200, auth_reply("access-1", "refresh-1")));
  cloud.on("POST", "/v2/auth/logout", kit::Reply{200, "{}"});
  cloud.on_prefix("PATCH", "/v2/intents/", kit::Reply::json(200, json::object()));
  ASSERT_EQ(request("auth", "login", {{"email", "ana@example.com"}, {"password", "pw"}})["data"]["success"], true);
  ASSERT_TRUE(state->pending_sync->enqueue(PendingItem{PendingKind::IntentPatch, "i-ana", {{"status", "active"}}}).ok());
  EXPECT_EQ(state->pending_sync->entries().at(0).owner, "u1");

  ASSERT_EQ(request("auth", "logout")["data"]["success"], true);
  EXPECT_TRUE(state->pending_sync->is_empty());
  EXPECT_FALSE(fs::exists(quorrel::services::api::PendingSyncQueue::default_path()));

  // Left over from another user (a forced sign-out that no listener wiped after): not sent, and
  // dropped when the next user signs in.
  ASSERT_EQ(request("auth", "login", {{"email", "ana@example.com"}, {"password", "pw"}})["data"]["success"], true);
  ASSERT_TRUE(state->pending_sync->enqueue(PendingItem{PendingKind::IntentPatch, "i-other", json::object()}).ok());
  state->api->force_logout_on_auth_failure();
  json other = auth_reply("access-2", "refresh-2");
  other["user"]["_id"] = "u2";
  other["user"]["email"] = "bo@example.com";
  cloud.on("POST", "/v2/auth/login", kit::Reply::json(200, other));
  ASSERT_EQ(request("auth", "login", {{"email", "bo@example.com"}, {"password", "pw"}})["data"]["success"], true);
  const auto outcome = state->pending_sync->drain_attempt(*state->api);
  EXPECT_EQ(outcome.succeeded, 0u);
  EXPECT_TRUE(cloud.requests_for("PATCH", "/v2/intents/i-other").empty());
  EXPECT_TRUE(state->pending_sync->is_empty());
}

// A store that cannot be read is kept aside and the engine starts; one bad value never stops
// later saves.
TEST_F(FaultInjection, DamagedStoresAreKeptAsideAndTheEngineStarts) {
  ASSERT_TRUE(state->api->save_user_language("0", "ja").ok());
  const std::string whole = *support::fs::read_file(store_file());
  for (const std::string& damaged : {whole.substr(0, whole.size() / 2), std::string(), std::string("garbage")}) {
    SCOPED_TRACE(damaged.size());
    state.reset();
    ASSERT_TRUE(support::fs::atomic_write(store_file(), damaged, 0600).ok());
    restart();
    EXPECT_EQ(state->api->get_user_language("0"), "en");
    bool kept = false;
    for (const auto& e : fs::directory_iterator(support::paths::velk_base_dir())) {
      const std::string name = e.path().filename().string();
      if (name.rfind(".storage.quv.unreadable-", 0) == 0 && *support::fs::read_file(e.path()) == damaged) kept = true;
    }
    EXPECT_TRUE(kept);
  }
  ASSERT_TRUE(state->storage->write([](json& root) { root["stray"] = std::string("\xff\xfe"); }).ok());
  ASSERT_TRUE(state->api->save_user_language("0", "ko").ok());
  restart();
  EXPECT_EQ(state->api->get_user_language("0"), "ko");
}

// The data folder on a small disk of its own (a tmpfs in a private mount namespace), filled up
// and then made read-only: a settings change, a sign-in and a queued update answer that they
// were not kept, a restart finds what was answered, and the cut writes leave nothing behind.
// Runs in a child process, which alone sees the mount; it reports what went wrong as text.
std::string on_a_small_disk() {
  std::string problems;
  auto check = [&](bool ok, const std::string& what) {
    if (!ok) problems += what + "\n";
  };
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return std::string("skip: no private mount namespace: ") + std::strerror(errno);
  auto put = [](const char* file, const std::string& text) {
    std::ofstream out(file);
    out << text;
    return static_cast<bool>(out.flush());
  };
  if (!put("/proc/self/setgroups", "deny") || !put("/proc/self/uid_map", fmt::format("{} {} 1", uid, uid)) ||
      !put("/proc/self/gid_map", fmt::format("{} {} 1", gid, gid))) {
    return "skip: the user namespace could not be mapped";
  }
  const fs::path data = support::paths::velk_base_dir();
  fs::create_directories(data);
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("velk-small-disk", data.c_str(), "tmpfs", 0, "size=256k,mode=0700") != 0) {
    return std::string("skip: no tmpfs mount: ") + std::strerror(errno);
  }

  std::shared_ptr<QuorrelState> state;
  auto restart = [&] {
    state.reset();
    quorrel::services::storage::encryption::KEY_CACHE.clear();
    auto created = QuorrelState::create();
    check(created.ok(), "the engine did not start: " + (created.ok() ? std::string() : created.error().chain()));
    if (created.ok()) state = std::shared_ptr<QuorrelState>(std::move(created).value());
    return state != nullptr;
  };
  auto request = [&](const std::string& domain, const std::string& action, const json& args) {
    const json message = {{"domain", domain}, {"action", action}, {"data", args}, {"quv", "0"}, {"_msgId", 1}};
    auto reply = state->handle_message(message.dump());
    return reply.ok() ? json::parse(*reply) : json{{"err", reply.error().message()}};
  };
  const json login = {{"email", "ana@example.com"}, {"password", "pw"}};
  if (!restart()) return problems;
  check(state->api->save_user_language("0", "de").ok(), "a first setting could not be saved");

  // Each way the disk refuses, then the same writes once it takes them again.
  struct Fault {
    const char* name;
    std::function<bool()> start;
    std::function<void()> end;
  };
  const fs::path filler = data / "filler";
  const Fault faults[] = {
      {"full",
       [&] {
         std::ofstream out(filler, std::ios::binary);
         const std::string block(4096, 'x');
         while (out.write(block.data(), static_cast<std::streamsize>(block.size()))) {
         }
         return true;
       },
       [&] { fs::remove(filler); }},
      {"read-only", [&] { return ::mount(nullptr, data.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0; },
       [&] { ::mount(nullptr, data.c_str(), nullptr, MS_REMOUNT, nullptr); }},
  };
  for (const auto& fault : faults) {
    const std::string on = std::string(" (") + fault.name + ")";
    check(fault.start(), "the disk could not be made" + on);
    const json language = request("user", "set-language", {{"language", "ja"}});
    check(language.contains("err"), "a settings change answered success" + on + ": " + language.dump());
    check(state->api->get_user_language("0") == "de", "a refused settings change was applied" + on);
    const json signed_in = request("auth", "login", login);
    check(!state->api->is_authenticated(), "a sign-in that was not saved holds" + on + ": " + signed_in.dump());
    const json said = signed_in.value("data", json());
    check(said.is_string() && said.get<std::string>().rfind("Signed in, but the sign-in could not be saved", 0) == 0,
          "a sign-in that was not saved answered otherwise" + on + ": " + signed_in.dump());
    const bool queued = state->pending_sync->enqueue(PendingItem{PendingKind::IntentPatch, "i-1", json::object()}).ok();
    check(!queued, "an update that was not saved was acknowledged as queued" + on);
    fault.end();

    if (!restart()) return problems;
    check(state->api->get_user_language("0") == "de", "the setting changed after a restart" + on);
    check(!state->api->is_authenticated(), "a sign-in that was not saved is there after a restart" + on);
    for (const auto& e : fs::recursive_directory_iterator(data)) {
      const std::string name = e.path().filename().string();
      check(name.find(".tmp") == std::string::npos && name.find(".unreadable-") == std::string::npos,
            "left behind" + on + ": " + name);
    }
    state->pending_sync->clear();
  }

  // The disk takes writes again: they are kept.
  check(request("user", "set-language", {{"language", "ja"}}).value("data", json()).is_object(),
        "a settings change failed on a disk with room");
  const json kept = request("auth", "login", login);
  check(kept.contains("data") && kept["data"].is_object() && kept["data"].value("success", false),
        "a sign-in failed on a disk with room: " + kept.dump());
  if (!restart()) return problems;
  check(state->api->get_user_language("0") == "ja", "a saved setting is gone after a restart");
  check(state->api->is_authenticated(), "a saved sign-in is gone after a restart");
  state.reset();
  return problems;
}

TEST_F(FaultInjection, AFullOrReadOnlyDiskLosesNothingAcknowledged) {
  // The fake cloud runs here: the child's calls reach it, not changes to its copy of it.
  cloud.on("POST", "/v2/auth/login", kit::Reply::json(200, auth_reply("access-1", "refresh-1")));
  state.reset();
  const std::string report = kit::report_of_child([&] { return on_a_small_disk(); });
  if (report.rfind("skip: ", 0) == 0) GTEST_SKIP() << report;
  EXPECT_EQ(report, "");
}

}  // namespace
