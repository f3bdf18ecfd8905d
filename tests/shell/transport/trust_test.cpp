// Tests of the hello between page and core: the core's proof, the page keys it admits, the event stream's tickets.
#include <gtest/gtest.h>

#include <httplib.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/transport/fixture.hpp"
#include "support/crypto.hpp"

namespace {

using nlohmann::json;
using shell_test::ShellTransportTest;

// What a page computes, from the launch token it was given and the nonces of one hello.
std::string mac(const std::string& token, const std::string& role, const std::string& host, const std::string& page_nonce,
                const std::string& core_nonce) {
  return support::crypto::hmac_sha256_hex(token, role + "|" + host + "|" + page_nonce + "|" + core_nonce);
}

class TrustTest : public ShellTransportTest {
 protected:
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

  // Says hello with `nonce`; the core's answer.
  json hello(const std::string& nonce) const {
    auto res = client().Post("/ipc/session/hello", json{{"nonce", nonce}}.dump(), "application/json");
    EXPECT_TRUE(res);
    if (!res) return json();
    EXPECT_EQ(res->status, 200) << res->body;
    return json::parse(res->body, nullptr, false);
  }

  // The page's side of a hello: checks the core's proof and returns the credential it then
  // presents.
  std::string proven_key(const std::string& nonce) const {
    const json answer = hello(nonce);
    const std::string theirs = answer.value("nonce", "");
    EXPECT_EQ(theirs.size(), 64u);
    EXPECT_EQ(answer.value("proof", ""), mac(app_->token(), "velk-core", host(), nonce, theirs));
    return credential(nonce, theirs, mac(app_->token(), "velk-page", host(), nonce, theirs));
  }

  static std::string credential(const std::string& page_nonce, const std::string& core_nonce, const std::string& key) {
    return page_nonce + "." + core_nonce + "." + key;
  }

  int echo_with(const std::string& key) const {
    auto res = post("echo", "{}", {{"Authorization", "Bearer " + key}});
    return res ? res->status : -1;
  }
};

const std::string NONCE_A(64, 'a');
const std::string NONCE_B = std::string(32, 'b') + std::string(32, '0');

// A hello needs no token and gives nothing a listener could use; the key derived from it
// admits the page's requests, for as long as this run lasts.
TEST_F(TrustTest, TheCoreProvesItselfAndAdmitsTheKeyOfTheHello) {
  const std::string key = proven_key(NONCE_A);
  EXPECT_EQ(echo_with(key), 200);
  EXPECT_EQ(echo_with(key), 200) << "the key lasts beyond one request";

  // Each hello has nonces of its own: the same page nonce gives another core nonce.
  const json again = hello(NONCE_A);
  const json first = hello(NONCE_A);
  EXPECT_NE(again.value("nonce", ""), first.value("nonce", ""));

  // Whatever was not derived from the token and this run's hello is refused.
  const json answer = hello(NONCE_B);
  const std::string theirs = answer.value("nonce", "");
  std::string other_token = app_->token();
  other_token[0] = other_token[0] == 'a' ? 'b' : 'a';
  const std::string key_b = mac(app_->token(), "velk-page", host(), NONCE_B, theirs);
  // A core nonce of the right form that this core never gave, with the key a token holder
  // would derive for it.
  const std::string forged = theirs.substr(0, 63) + (theirs[63] == '0' ? "1" : "0");
  const struct {
    const char* name;
    std::string key;
  } refused[] = {
      {"the core's own proof", credential(NONCE_B, theirs, answer.value("proof", ""))},
      {"a key for another address", credential(NONCE_B, theirs, mac(app_->token(), "velk-page", "127.0.0.1:1", NONCE_B, theirs))},
      {"a key of another token (the last run's)", credential(NONCE_B, theirs, mac(other_token, "velk-page", host(), NONCE_B, theirs))},
      {"a core nonce the core never gave", credential(NONCE_B, forged, mac(app_->token(), "velk-page", host(), NONCE_B, forged))},
      {"the hello's nonces swapped", credential(theirs, NONCE_B, mac(app_->token(), "velk-page", host(), theirs, NONCE_B))},
      {"another page nonce", credential(NONCE_A, theirs, mac(app_->token(), "velk-page", host(), NONCE_A, theirs))},
      {"the key without its nonces", key_b},
      {"the nonces without a key", credential(NONCE_B, theirs, "")},
      {"the page's nonce", NONCE_B},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(echo_with(r.key), 401);
  }
  EXPECT_EQ(echo_with(credential(NONCE_B, theirs, key_b)), 200);
  EXPECT_EQ(echo_calls_.load(), 3);
}

TEST_F(TrustTest, AHelloIsSmallAndCarriesAPlainNonce) {
  const struct {
    const char* name;
    std::string body;
    int status;
  } cases[] = {
      {"no body", "", 400},
      {"not JSON", "nonce", 400},
      {"no nonce", "{}", 400},
      {"a number", R"({"nonce":1})", 400},
      {"too short", json{{"nonce", std::string(31, 'a')}}.dump(), 400},
      {"too long", json{{"nonce", std::string(129, 'a')}}.dump(), 400},
      {"upper case", json{{"nonce", std::string(64, 'A')}}.dump(), 400},
      {"not hex", json{{"nonce", std::string(64, 'g')}}.dump(), 400},
      {"over a kilobyte", json{{"nonce", std::string(64, 'a')}, {"pad", std::string(1024, 'x')}}.dump(), 413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = client().Post("/ipc/session/hello", c.body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_FALSE(json::parse(res->body).contains("proof"));
  }
  // Still the core's Host and Origin only.
  auto res = client().Post("/ipc/session/hello", {{"Origin", "http://evil.example"}},
                           json{{"nonce", NONCE_A}}.dump(), "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
}

// Anyone may say hello, as often as they like: the core keeps nothing for a hello, so no flood
// pushes out a page that was admitted or one whose hello was answered and whose first request
// is on its way.
TEST_F(TrustTest, HellosFromOthersDoNotPushOutThePage) {
  const std::string admitted = proven_key(NONCE_A);
  ASSERT_EQ(echo_with(admitted), 200);
  const std::string waiting = proven_key(NONCE_B);
  for (int i = 0; i < 100; ++i) hello(NONCE_A);
  EXPECT_EQ(echo_with(admitted), 200);
  EXPECT_EQ(echo_with(waiting), 200);
}

// A browser cannot give its event stream a header: it opens it with a ticket fetched by a
// proven page just before, good once.
TEST_F(TrustTest, TheEventStreamOpensWithATicketGoodOnce) {
  const std::string key = proven_key(NONCE_A);
  EXPECT_EQ(client().Post("/ipc/session/stream", "", "application/json")->status, 401);
  auto res = client().Post("/ipc/session/stream", {{"Authorization", "Bearer " + key}}, "", "application/json");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  const std::string ticket = json::parse(res->body).value("ticket", "");
  ASSERT_EQ(ticket.size(), 64u);

  const std::string request = "GET /ipc/events?ticket=" + ticket + "&page=p1 HTTP/1.1\r\nHost: " + host() + "\r\n\r\n";
  shell_test::RawConnection stream(port_);
  ASSERT_TRUE(stream.send(request));
  EXPECT_NE(stream.read("retry:").find("200 OK"), std::string::npos);

  shell_test::RawConnection again(port_);
  ASSERT_TRUE(again.send(request));
  EXPECT_NE(again.read("\r\n\r\n").find("401"), std::string::npos);
  ASSERT_TRUE(app_->emit("test:event", json{{"n", 1}}).ok());
  EXPECT_NE(stream.read("test:event").find("test:event"), std::string::npos);
}

}  // namespace
