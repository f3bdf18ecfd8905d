// Tests of the GitHub cloud calls: sign-in start, code exchange and registration.
#include <variant>

#include "cloud_fixture.hpp"

namespace cloud_test {
namespace {

using nlohmann::json;
using quorrel::services::api::GithubNeedsEmail;

// A class of its own gives these tests their own suite name with the unchanged fixture.
class GithubCalls : public CloudTest {};

TEST_F(GithubCalls, StartAsksForTheAddressWithoutAToken) {
  sign_in();  // a held sign-in must not leak into the sign-in calls
  cloud.on("POST", "/v2/auth/github/start", kit::Reply::json(200, {{"url", "https://github.example/a"}}));
  auto url = api->github_login_start("http://127.0.0.1:5/callback", "abc");
  ASSERT_TRUE(url.ok()) << url.error().message();
  EXPECT_EQ(*url, "https://github.example/a");
  auto sent = cloud.requests_for("POST", "/v2/auth/github/start");
  ASSERT_EQ(sent.size(), 1u);
  // The first argument goes out as redirectUri and the second as state. Both sides are JSON
  // values, so the order of the keys does not matter.
  EXPECT_EQ(sent[0].json(), (json{{"redirectUri", "http://127.0.0.1:5/callback"}, {"state", "abc"}}));
  EXPECT_FALSE(sent[0].has_header("Authorization"));
  EXPECT_EQ(sent[0].header("X-Velk-OS"), "linux");
}

TEST_F(GithubCalls, StartFailures) {
  struct Case {
    kit::Reply reply;
    std::string error;
  };
  // The first three rows are failures in spite of status 200: the url is a number, the key is
  // absent, or the reply is an array where an object is expected. In the last row the message
  // carries the status and the body text.
  const std::vector<Case> cases = {
      {kit::Reply::json(200, {{"url", 5}}), "auth/github/start returned no url"},
      {kit::Reply::json(200, json::object()), "auth/github/start returned no url"},
      {kit::Reply::json(200, json::array({"https://x"})), "auth/github/start returned no url"},
      {kit::Reply{500, "down"}, "API request failed (500): down"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    cloud.on("POST", "/v2/auth/github/start", c.reply);
    auto url = api->github_login_start("r", "s");
    ASSERT_FALSE(url.ok());
    EXPECT_EQ(url.error().message(), c.error);
  }
  // Retrying is for authenticated calls: every failure above was one request.
  EXPECT_EQ(cloud.requests_for("POST", "/v2/auth/github/start").size(), cases.size());
}

// The engine takes the granted sign-in over in a step of its own: the exchange changes nothing.
TEST_F(GithubCalls, SignedInExchangeAnswersTheSignInAndLeavesTheHeldOne) {
  sign_in();
  // The reply names another user and other tokens than the held sign-in, so a mix-up of the two
  // would show in the checks below.
  cloud.on("POST", "/v2/auth/github", kit::Reply::json(200, auth_reply("gh-access", "gh-refresh",
                                                                       std::chrono::hours(1), "bo@example.com")));
  const auto generation = api->sign_in_generation();
  auto outcome = api->github_login("the-code", "http://127.0.0.1:5/callback");
  ASSERT_TRUE(outcome.ok()) << outcome.error().message();
  // The exchange has two good outcomes, a sign-in or a GithubNeedsEmail, so the kind is checked
  // before std::get, which would throw on the wrong one.
  ASSERT_TRUE(std::holds_alternative<AuthResponse>(*outcome));
  EXPECT_EQ(std::get<AuthResponse>(*outcome).user.email, "bo@example.com");
  EXPECT_EQ(std::get<AuthResponse>(*outcome).tokens.access.token, "gh-access");
  EXPECT_EQ(api->get_tokens()->access.token, "access-1");
  EXPECT_EQ(api->sign_in_generation(), generation);
  EXPECT_FALSE(stored().contains("auth"));  // persisting is the caller's step
  auto sent = cloud.requests_for("POST", "/v2/auth/github");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].json(), (json{{"code", "the-code"}, {"redirectUri", "http://127.0.0.1:5/callback"}}));
  EXPECT_FALSE(sent[0].has_header("Authorization"));
}

TEST_F(GithubCalls, ExchangeOutcomesAndFailuresLeaveTheSignInAlone) {
  sign_in();
  struct Case {
    const char* name;
    kit::Reply reply;
    // When set, the call must succeed with this outcome. When empty, it must fail with the text in
    // error, where "*" accepts any message.
    std::optional<GithubNeedsEmail> needs_email;
    std::string error;
  };
  const json github = {{"login", "bo"}};
  // A needsEmail of true requires a ticket that is a string, so 7 is refused. A missing github
  // value is accepted and becomes a JSON null. With needsEmail false the reply is decoded as a
  // sign-in even though it has a ticket, so the error is about the absent user.
  const std::vector<Case> cases = {
      {"needs e-mail", kit::Reply::json(200, {{"needsEmail", true}, {"ticket", "t1"}, {"github", github}}),
       GithubNeedsEmail{"t1", github}, ""},
      {"needs e-mail, no github", kit::Reply::json(200, {{"needsEmail", true}, {"ticket", "t2"}}),
       GithubNeedsEmail{"t2", nullptr}, ""},
      {"no ticket", kit::Reply::json(200, {{"needsEmail", true}, {"ticket", 7}}), std::nullopt,
       "needsEmail answer carried no ticket"},
      {"needsEmail false is read as a sign-in", kit::Reply::json(200, {{"needsEmail", false}, {"ticket", "t"}}),
       std::nullopt, "missing field `user`"},
      {"refused", kit::Reply::json(409, {{"message", "taken"}}), std::nullopt,
       R"(API request failed (409): {"message":"taken"})"},
      {"not JSON", kit::Reply{200, "hello"}, std::nullopt, "*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud.on("POST", "/v2/auth/github", c.reply);
    auto outcome = api->github_login("c", "r");
    if (c.needs_email) {
      ASSERT_TRUE(outcome.ok()) << outcome.error().message();
      // get_if gives null for the other alternative, and the assertion then ends the test before
      // the pointer is used.
      const auto* needs = std::get_if<GithubNeedsEmail>(&*outcome);
      ASSERT_NE(needs, nullptr);
      EXPECT_EQ(needs->ticket, c.needs_email->ticket);
      EXPECT_EQ(needs->github, c.needs_email->github);
    } else {
      ASSERT_FALSE(outcome.ok());
      // For the body "hello" only the failure matters, not the wording of the decoding error.
      if (c.error != "*") {
        EXPECT_EQ(outcome.error().message(), c.error);
      }
    }
    // Checked after good and bad outcomes alike: asking for an e-mail address must not sign the
    // user out either.
    EXPECT_EQ(api->get_tokens()->access.token, "access-1");
  }
}

TEST_F(GithubCalls, RegisterSendsTheLanguageOnlyWhenGivenAndPassesTheReplyOn) {
  struct Case {
    std::optional<std::string> lang;
    json reply;
    json body;
  };
  // No language leaves the "lang" key out, while an empty string is sent as an empty "lang". The
  // replies are an object, an array and a plain string, and each must come back unchanged. Status
  // 201 counts as success.
  const std::vector<Case> cases = {
      {std::nullopt, json{{"ok", true}}, json{{"ticket", "t"}, {"email", "e@x.org"}}},
      {"ja", json::array({1, "two"}), json{{"ticket", "t"}, {"email", "e@x.org"}, {"lang", "ja"}}},
      {"", "plain text value", json{{"ticket", "t"}, {"email", "e@x.org"}, {"lang", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    cloud.on("POST", "/v2/auth/github/register", kit::Reply::json(201, c.reply));
    auto reply = api->github_register("t", "e@x.org", c.lang);
    ASSERT_TRUE(reply.ok()) << reply.error().message();
    EXPECT_EQ(*reply, c.reply);
    // Requests of earlier rounds are still in the list, so the last one belongs to this round.
    const auto sent = cloud.requests_for("POST", "/v2/auth/github/register").back();
    EXPECT_EQ(sent.json(), c.body);
    EXPECT_FALSE(sent.has_header("Authorization"));
  }
  // No sign_in() was made in this test, so a sign-in here could only have come from the
  // registration.
  EXPECT_FALSE(api->is_authenticated());

  // Replaces the answer set in the loop for the same path.
  cloud.on("POST", "/v2/auth/github/register", kit::Reply::json(422, {{"message", "bad email"}}));
  auto refused = api->github_register("t", "nope", std::nullopt);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), R"(API request failed (422): {"message":"bad email"})");
}

}  // namespace
}  // namespace cloud_test
