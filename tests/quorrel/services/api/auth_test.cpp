// Tests of cloud login and logout: held sign-in replaced or kept, logout while offline.
#include "cloud_fixture.hpp"

namespace cloud_test {
namespace {

using quorrel::services::api::AuthCredentials;

// A client whose cloud service never answers: nothing listens on port 1.
std::shared_ptr<ApiService> offline_api(const std::shared_ptr<StorageCache>& store) {
  // Unlike the fixture's options(), this leaves spawn_background at its default. The store is
  // shared with the caller, so a test can pass the fixture's own.
  ApiServiceOptions o;
  o.base_url = "http://127.0.0.1:1/v2";
  return ApiService::create(store, o);
}

// The engine takes the granted sign-in over in a step of its own: the call changes nothing.
TEST_F(CloudTest, LoginAnswersTheGrantedSignInAndChangesNothing) {
  cloud.on("POST", "/v2/auth/login", kit::Reply::json(200, auth_reply("access-2", "refresh-2")));
  // Taken before the call and compared afterwards, to show that login() does not touch the held
  // sign-in.
  const auto generation = api->sign_in_generation();

  auto reply = api->login(AuthCredentials{"ana@example.com", "s3cret"});
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(reply->tokens.access.token, "access-2");
  EXPECT_EQ(reply->tokens.refresh.token, "refresh-2");
  // The "plan" object that user_json() puts beside the e-mail and name arrives in user.extra under
  // its own key.
  EXPECT_EQ(reply->user.extra.at("plan"), (nlohmann::json{{"tier", "team"}}));
  EXPECT_FALSE(api->is_authenticated());
  EXPECT_EQ(api->sign_in_generation(), generation);
  EXPECT_FALSE(stored().contains("auth"));

  auto requests = cloud.requests_for("POST", "/v2/auth/login");
  ASSERT_EQ(requests.size(), 1u);
  // The body is compared as text, so the order of the keys and the lack of blanks count too.
  EXPECT_EQ(requests[0].body, R"({"email":"ana@example.com","password":"s3cret"})");
  EXPECT_FALSE(requests[0].has_header("Authorization"));
  EXPECT_EQ(requests[0].header("X-Velk-OS"), "linux");
  EXPECT_EQ(requests[0].header("X-Velk-Version"), "5.5.0");
}

TEST_F(CloudTest, FailedLoginKeepsThePreviousSignIn) {
  // Signed in once for the whole table: each row has to leave "access-1" in place for the next.
  sign_in();
  struct Case {
    kit::Reply reply;
    std::string error_start;
  };
  // A refusal by status gives "Login failed: " followed by the reply body. A 200 that cannot be
  // read as a sign-in, through missing tokens or a body that is not JSON, gives the decoding error
  // instead.
  const std::vector<Case> cases = {
      {kit::Reply::json(401, {{"message", "Incorrect email or password"}}),
       R"(Login failed: {"message":"Incorrect email or password"})"},
      {kit::Reply{500, ""}, "Login failed: "},
      {kit::Reply::json(200, {{"user", user_json()}}), "error decoding response body"},
      {kit::Reply{200, "welcome"}, "error decoding response body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error_start);
    cloud.on("POST", "/v2/auth/login", c.reply);
    auto reply = api->login(AuthCredentials{"ana@example.com", "wrong"});
    ASSERT_FALSE(reply.ok());
    // rfind with position 0 can match only at the start, so this checks a prefix. The rest of the
    // message may vary.
    EXPECT_EQ(reply.error().message().rfind(c.error_start, 0), 0u) << reply.error().message();
    EXPECT_TRUE(api->is_authenticated());
    EXPECT_EQ(api->get_tokens()->access.token, "access-1");
  }

  // The same rule when no reply comes at all. The client gets a sign-in first, so that there is
  // one to keep.
  auto offline = offline_api(store);
  offline->set_auth(auth_response("access-1", "refresh-1"));
  EXPECT_FALSE(offline->login(AuthCredentials{"ana@example.com", "pw"}).ok());
  EXPECT_EQ(offline->get_tokens()->access.token, "access-1");
}

TEST_F(CloudTest, LogoutEndsTheSignInThenTellsTheCloudWhateverItAnswers) {
  for (int status : {200, 204, 401, 500}) {
    SCOPED_TRACE(status);
    // Needed in each round, because end_sign_in() cleared the sign-in of the round before.
    sign_in();
    // Writes the "auth" entry, which the check after end_sign_in() expects to find still there.
    ASSERT_TRUE(api->save_auth().ok());
    cloud.on("POST", "/v2/auth/logout", kit::Reply{status, status == 204 ? "" : "{}"});
    // The fake cloud keeps the requests of earlier rounds, so counts are relative: the third round
    // starts with 2.
    const auto before = cloud.requests_for("POST", "/v2/auth/logout").size();
    const auto generation = api->sign_in_generation();

    // The tokens are handed back because the client forgets them here, and tell_cloud_signed_out()
    // needs both: the access token for the header and the refresh token for the body.
    auto ended = api->end_sign_in();
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->access.token, "access-1");
    EXPECT_FALSE(api->is_authenticated());
    EXPECT_FALSE(api->get_tokens().has_value());
    EXPECT_FALSE(api->get_user().has_value());
    EXPECT_NE(api->sign_in_generation(), generation);
    // The store is the caller's business.
    EXPECT_TRUE(stored().contains("auth"));
    EXPECT_EQ(cloud.requests_for("POST", "/v2/auth/logout").size(), before);

    // An answer with status 401 or 500 still counts as told. Only a missing reply is an error, as
    // the next test shows.
    auto told = api->tell_cloud_signed_out(*ended);
    ASSERT_TRUE(told.ok()) << told.error().message();
    auto requests = cloud.requests_for("POST", "/v2/auth/logout");
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back().header("Authorization"), "Bearer access-1");
    EXPECT_EQ(requests.back().json(), (nlohmann::json{{"refreshToken", "refresh-1"}}));
  }
}

// A user who cannot reach the service must still be able to remove the sign-in from here.
TEST_F(CloudTest, LogoutWithoutReplySignsOutHereAndSaysTheCloudWasNotTold) {
  auto offline = offline_api(store);
  offline->set_auth(auth_response("access-1", "refresh-1"));
  auto ended = offline->end_sign_in();
  ASSERT_TRUE(ended.has_value());
  EXPECT_FALSE(offline->is_authenticated());
  EXPECT_FALSE(offline->get_tokens().has_value());
  // The local sign-out is already complete at this point, so the failure reports on the cloud
  // alone and undoes nothing.
  auto told = offline->tell_cloud_signed_out(*ended);
  ASSERT_FALSE(told.ok());
  EXPECT_FALSE(told.error().message().empty());
}

TEST_F(CloudTest, LogoutWhileSignedOutEndsNothing) {
  // The generation moves when a sign-in ends. With none held it must stay, and no request goes
  // out.
  const auto generation = api->sign_in_generation();
  EXPECT_FALSE(api->end_sign_in().has_value());
  EXPECT_TRUE(cloud.requests().empty());
  EXPECT_EQ(api->sign_in_generation(), generation);
}

}  // namespace
}  // namespace cloud_test
