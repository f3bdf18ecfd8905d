// Tests of the account commands: login, logout, sign-in summaries and the initial language.
#include "commands/quorrel.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/paths.hpp"
#include "bridge/process_manager.hpp"
#include "commands/table.hpp"
#include "kit/command_table.hpp"
#include "kit/env.hpp"
#include "kit/fake_http.hpp"
#include "kit/temp_home.hpp"
#include "quorrel/services/api/api_service.hpp"
#include "quorrel/services/api/cloud_fixture.hpp"
#include "quorrel/services/storage/storage.hpp"
#include "quorrel/state.hpp"

namespace {

using namespace std::chrono_literals;
using cloud_test::auth_reply;
using cloud_test::auth_response;
using nlohmann::json;
using quorrel::state::QuorrelState;

// Holds the outcome of one command: either the value it resolved with or the text it was rejected
// with, never both.
struct CommandAnswer {
  std::optional<json> value;
  std::optional<std::string> rejection;
};

// The front end's commands, driven through the command table against an engine whose cloud
// service is a loopback fake.
class AccountCommandsTest : public ::testing::Test {
 protected:
  // The locale variables are cleared so that the machine running the tests cannot influence the
  // initial language. The cloud address has to be in the environment before create(), which is
  // given no configuration and takes the address from there.
  void SetUp() override {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) env.unset(name);
    env.set("VELK_API_URL", cloud.url() + "/v2");
    auto created = QuorrelState::create();
    ASSERT_TRUE(created.ok()) << created.error().chain();
    state = std::move(created).value();
    *ctx.state->quorrel_state.lock() = state;
  }

  void TearDown() override { ctx.state->quorrel_state.lock()->reset(); }

  // Runs a command by name through the table and turns its callback into a return value. The
  // promise is shared because both callbacks refer to it and may be called from another thread
  // after this function has set them up.
  CommandAnswer call(const std::string& name, const json& args = json::object()) {
    auto promise = std::make_shared<std::promise<CommandAnswer>>();
    auto future = promise->get_future();
    shell::Responder responder = kit::responder_of(
        [promise](const json& v) { promise->set_value({v, std::nullopt}); },
        [promise](const std::string& e) { promise->set_value({std::nullopt, e}); });
    EXPECT_TRUE(kit::call_command(name, args, ctx, responder)) << name;
    EXPECT_EQ(future.wait_for(30s), std::future_status::ready) << name;
    return future.get();
  }

  // Returns a copy of the whole stored document, so a test looks at what was really written and
  // not at the state held by the service.
  json stored() const {
    return state->storage->read([](const json& root) { return root; });
  }

  // Puts an ordinary file into the data directory, one that no service knows about. Its
  // disappearance shows that logout wipes the directory and not merely the stored sign-in.
  std::filesystem::path leave_file() const {
    const auto path = support::paths::velk_base_dir() / "notes.txt";
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << "x";
    return path;
  }

  // The order matters: the home directory and the fake cloud are built before the engine and
  // destroyed after it, so the engine never runs without them.
  kit::TempHome home;
  kit::FakeHttpServer cloud;
  kit::ScopedEnv env;
  std::shared_ptr<QuorrelState> state;
  commands::table::CommandContext ctx{std::make_shared<bridge::process_manager::ProcessManager>(), {}, {}};
};

TEST_F(AccountCommandsTest, LoginResolvesWithTheSignInAndPersistsIt) {
  cloud.on("POST", "/v2/auth/login", kit::Reply::json(200, auth_reply("access-1", "refresh-1")));
  const CommandAnswer answer = call("quorrel_login", {{"email", "ana@example.com"}, {"password", "pw"}});
  ASSERT_TRUE(answer.value) << answer.rejection.value_or("");
  EXPECT_EQ((*answer.value)["success"], true);
  EXPECT_EQ((*answer.value)["tokens"]["refresh"]["token"], "refresh-1");
  EXPECT_EQ((*answer.value)["user"]["plan"], (json{{"tier", "team"}}));
  // The size check pins the reply to success, tokens and user, so that a further member cannot
  // slip out to the front end unnoticed.
  EXPECT_EQ(answer.value->size(), 3u);
  EXPECT_TRUE(state->api->is_authenticated());
  EXPECT_TRUE(stored().contains("auth"));
}

TEST_F(AccountCommandsTest, LoginRejectionsKeepThePreviousSignIn) {
  state->api->set_auth(auth_response("access-1", "refresh-1"));
  cloud.on("POST", "/v2/auth/login", kit::Reply{401, "Incorrect email or password"});
  struct Case {
    json args;
    std::string rejection_start;
    // The number of login requests seen so far, not per case. Only the first case reaches the
    // cloud; the other two fail on their arguments and leave the count at 1.
    std::size_t sent;
  };
  const std::vector<Case> cases = {
      {{{"email", "ana@example.com"}, {"password", "bad"}}, "Login failed: Incorrect email or password", 1},
      {{{"email", "ana@example.com"}}, "invalid args `password` for command `quorrel_login`", 1},
      {{{"email", 4}, {"password", "pw"}}, "invalid args `email` for command `quorrel_login`", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    const CommandAnswer answer = call("quorrel_login", c.args);
    ASSERT_TRUE(answer.rejection);
    EXPECT_EQ(answer.rejection->rfind(c.rejection_start, 0), 0u) << *answer.rejection;
    EXPECT_EQ(cloud.requests_for("POST", "/v2/auth/login").size(), c.sent);
    // The old access token must survive both kinds of failure, a refusal by the cloud and bad
    // arguments, so a new sign-in may replace it only after success.
    EXPECT_EQ(state->api->get_tokens()->access.token, "access-1");
  }
}

TEST_F(AccountCommandsTest, LogoutSignsOutAndWipesWhateverTheCloudAnswers) {
  // Each pass signs in and saves again, because the logout of the pass before has removed both the
  // sign-in in memory and the stored one.
  for (int status : {200, 401, 500}) {
    SCOPED_TRACE(status);
    state->api->set_auth(auth_response("access-1", "refresh-1"));
    ASSERT_TRUE(state->api->save_auth().ok());
    cloud.on("POST", "/v2/auth/logout", kit::Reply{status, "no"});
    const auto leftover = leave_file();

    const CommandAnswer answer = call("quorrel_logout");
    ASSERT_TRUE(answer.value) << answer.rejection.value_or("");
    const json& v = *answer.value;
    EXPECT_EQ(v["message"], "Logout successful");
    EXPECT_EQ(v["success"], true);
    EXPECT_EQ(v["warning"]["key"], "logout.dataResidualWarning");
    EXPECT_EQ(v["warning"]["velkCodeDir"], support::paths::velk_base_dir().string());
    // A lower bound, as the wipe also removes whatever else the engine has put into the directory;
    // notes.txt alone accounts for one.
    EXPECT_GE(v["warning"]["removed"].get<int>(), 1);
    EXPECT_EQ(v["warning"]["failed"], 0);
    // Message, success and warning are all there is. An answer from the cloud, even 401 or 500,
    // adds no cloudNotified member; that appears only when no reply came.
    EXPECT_EQ(v.size(), 3u);
    EXPECT_FALSE(state->api->is_authenticated());
    EXPECT_FALSE(std::filesystem::exists(leftover));
    EXPECT_FALSE(stored().contains("auth"));
  }
}

// Nobody signed in, yet a forced sign-out at start may have left the previous user's data.
TEST_F(AccountCommandsTest, LogoutWhileSignedOutSendsNothingButWipes) {
  const auto leftover = leave_file();
  const CommandAnswer answer = call("quorrel_logout");
  ASSERT_TRUE(answer.value) << answer.rejection.value_or("");
  EXPECT_EQ((*answer.value)["success"], true);
  EXPECT_EQ((*answer.value)["warning"]["key"], "logout.dataResidualWarning");
  // Without a sign-in there is nothing to tell the cloud, but the local wipe must not depend on
  // having been signed in.
  EXPECT_TRUE(cloud.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(leftover));
}

TEST_F(AccountCommandsTest, LogoutWithoutReplySignsOutWipesAndSaysTheCloudWasNotTold) {
  // Port 1 on the loopback address stands for a cloud that cannot be reached. The engine from
  // SetUp already has its address, so the variable is changed first and a second engine created.
  env.set("VELK_API_URL", "http://127.0.0.1:1/v2");
  auto offline = QuorrelState::create();
  ASSERT_TRUE(offline.ok());
  // Both the fixture's pointer and the one in the process manager are replaced. If only one were,
  // the checks below would look at a different engine from the one the command works on.
  state = std::move(offline).value();
  *ctx.state->quorrel_state.lock() = state;
  state->api->set_auth(auth_response("access-1", "refresh-1"));
  ASSERT_TRUE(state->api->save_auth().ok());
  const auto leftover = leave_file();

  const CommandAnswer answer = call("quorrel_logout");
  ASSERT_TRUE(answer.value) << answer.rejection.value_or("");
  const json& v = *answer.value;
  EXPECT_EQ(v["success"], true);
  // The user is signed out locally all the same; the result only adds that the cloud was not told,
  // with the reason in cloudError.
  EXPECT_EQ(v["cloudNotified"], false);
  EXPECT_FALSE(v["cloudError"].get<std::string>().empty());
  EXPECT_EQ(v["warning"]["failed"], 0);
  EXPECT_FALSE(state->api->is_authenticated());
  EXPECT_FALSE(stored().contains("auth"));
  EXPECT_FALSE(std::filesystem::exists(leftover));
}

TEST_F(AccountCommandsTest, SummariesFollowTheSignIn) {
  // Signed out, the two summaries differ in shape: the first explains itself with a message, the
  // second keeps its keys and fills them with null.
  EXPECT_EQ(call("quorrel_get_auth_info").value,
            (json{{"authenticated", false}, {"message", "Not authenticated"}}));
  EXPECT_EQ(call("quorrel_get_user_info").value,
            (json{{"authenticated", false}, {"tokens", nullptr}, {"user", nullptr}}));

  auto signed_in = auth_response("access-1", "refresh-1");
  // Removing the name shows how the summaries treat a missing one: the user summary writes it as
  // null, while the other uses the user's own JSON form.
  signed_in.user.name.reset();
  state->api->set_auth(signed_in);

  const json auth = *call("quorrel_get_auth_info").value;
  EXPECT_EQ(auth["authenticated"], true);
  EXPECT_EQ(auth["user"], signed_in.user.to_json());
  EXPECT_EQ(auth["tokens"], signed_in.tokens.to_json());

  const json user = *call("quorrel_get_user_info").value;
  EXPECT_EQ(user["authenticated"], true);
  // Compared as a whole object, so the user summary is held to e-mail, id and name; the plan that
  // a login returns is not part of it.
  EXPECT_EQ(user["user"], (json{{"email", "ana@example.com"}, {"id", "u1"}, {"name", nullptr}}));
  EXPECT_EQ(user["tokens"]["access"],
            (json{{"expires", signed_in.tokens.access.expires}, {"token", "access-1"}}));
  EXPECT_EQ(user["tokens"]["refresh"],
            (json{{"expires", signed_in.tokens.refresh.expires}, {"token", "refresh-1"}}));
}

TEST_F(AccountCommandsTest, SummariesNeedTheEngine) {
  // Empties the slot in the process manager while the fixture keeps its own pointer, so the
  // commands see no engine although one still exists.
  ctx.state->quorrel_state.lock()->reset();
  for (const char* name : {"quorrel_get_auth_info", "quorrel_get_user_info", "quorrel_logout"}) {
    EXPECT_EQ(call(name).rejection, "Quorrel state not initialized") << name;
  }
  // The language has to be known even without an engine, so this command falls back to "en" where
  // the others reject. The locale variables were cleared in SetUp.
  EXPECT_EQ(call("quorrel_get_initial_language").value, json("en"));
}

TEST_F(AccountCommandsTest, InitialLanguageComesFromTheStoreThenTheLocale) {
  // An empty stored value means the entry is removed from the storage, and the locale lists only
  // the variables to set; the rest stay unset.
  struct Case {
    std::optional<std::string> stored;
    std::vector<std::pair<const char*, const char*>> locale;
    const char* expected;
  };
  // A stored language on the list wins over the locale; "fr" and the upper-case "EN" are not on it
  // and hand over to the locale. There LC_ALL goes before LC_MESSAGES and LANG, "C" is passed
  // over, and the part before "_" or "." decides: "de_DE.UTF-8" gives "de", while "fr_FR.UTF-8"
  // ends at "en".
  const std::vector<Case> cases = {
      {std::nullopt, {}, "en"},
      // Nothing stored reads as the stored "en".
      {std::nullopt, {{"LANG", "ja_JP.UTF-8"}}, "en"},
      {"zh", {{"LANG", "ja_JP.UTF-8"}}, "zh"},
      // Every language the page's menu offers is kept, not only those the cloud translates.
      {"de", {{"LANG", "ja_JP.UTF-8"}}, "de"},
      {"he", {{"LANG", "ja_JP.UTF-8"}}, "he"},
      {"fr", {{"LANG", "de_DE.UTF-8"}}, "de"},
      {"fr", {{"LANG", "he_IL.UTF-8"}}, "he"},
      {"fr", {{"LANG", "ja_JP.UTF-8"}}, "ja"},
      {"fr", {{"LANG", "fr_FR.UTF-8"}}, "en"},
      {"EN", {{"LANG", "ru_RU.UTF-8"}}, "ru"},
      {"fr", {{"LANG", "ko"}}, "ko"},
      {"fr", {{"LC_ALL", "es_ES.UTF-8"}, {"LANG", "ja_JP.UTF-8"}}, "es"},
      {"fr", {{"LC_MESSAGES", "ar_EG@latin"}, {"LANG", "ja_JP"}}, "ar"},
      {"fr", {{"LC_ALL", "C"}, {"LANG", "ja_JP.UTF-8"}}, "ja"},
      {"fr", {{"LANG", "C.UTF-8"}}, "en"},
      {"fr", {{"LANG", "POSIX"}}, "en"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.expected) + " from " + c.stored.value_or("(none)"));
    kit::ScopedEnv locale;
    // Clears all three first, since a variable left from elsewhere would outrank or replace the
    // one under test.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) locale.unset(name);
    for (const auto& [name, value] : c.locale) locale.set(name, value);
    ASSERT_TRUE(state->storage->write([&](json& root) {
                             if (c.stored) {
                               // Stores an object with the language under the key "0", for example
                               // {"0": "zh"}.
                               root["userLanguages"] = {{"0", *c.stored}};
                             } else if (root.is_object()) {
                               // Erasing by key throws on a JSON value that is not an object,
                               // which is why the branch tests the root first; a null root has no
                               // entry to remove anyway.
                               root.erase("userLanguages");
                             }
                           }).ok());
    EXPECT_EQ(call("quorrel_get_initial_language").value, json(c.expected));
  }
}

}  // namespace
