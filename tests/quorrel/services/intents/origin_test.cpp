// Tests of the origin normaliser: address forms, credentials dropped, slot keys, case.
#include "quorrel/services/intents/origin.hpp"

#include <gtest/gtest.h>

namespace {

using quorrel::services::intents::intent_types::normalize_origin;
using quorrel::services::intents::intent_types::SlotKey;
using quorrel::services::intents::intent_types::strip_url_credentials;

struct OriginCase {
  const char* input;
  const char* expected;
};

TEST(NormalizeOrigin, AddressForms) {
  const OriginCase cases[] = {
      {"git@host:team/app.git", "host:team/app"},
      {"git@host:team/app", "host:team/app"},
      {"https://host/team/app.git", "host:team/app"},
      {"http://host/group/sub/app", "host:group/sub/app"},
      {"https://host/team/app/", "host:team/app/"},
      {"https://host/team/app.git/", "host:team/app.git/"},
      {"https://host", "https://host"},
      {"ssh://git@host/team/app.git", "host:team/app"},
      {"ssh://host:2222/team/app.git", "host:2222/team/app"},
      {"git://host/team/app.git", "host:team/app"},
      {"file:///srv/app.git", "file:///srv/app.git"},
      {"local", "local"},
      {"HTTPS://host/team/app", "HTTPS://host/team/app"},
      {"host:team/app", "host:team/app"},
      {"/path/to/app", "/path/to/app"},
      {"git@", ""},
      {"git@x", "x"},
      {"git@x.git", "x"},
      {"git@.git", ""},
      {"git@host:a.git.git", "host:a.git"},
      {"git@Host:Team/App.GIT", "Host:Team/App.GIT"},
      {"", ""},
      {" git@host:team/app.git", " git@host:team/app.git"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_origin(c.input), c.expected) << c.input;
  }
}

// User names and tokens in an address never survive normalisation.
TEST(NormalizeOrigin, DropsCredentials) {
  const OriginCase cases[] = {
      {"https://dev@host:81/team/app.git", "host:81:team/app"},
      {"https://user:s3cret@host/team/app.git", "host:team/app"},
      {"https://ghp_token@host/team/app", "host:team/app"},
      {"https://git@host/team/app", "host:team/app"},
      {"https://user:s3cret@host", "https://host"},
      {"ftp://user:s3cret@host/team/app", "ftp://host/team/app"},
  };
  for (const auto& c : cases) {
    std::string out = normalize_origin(c.input);
    EXPECT_EQ(out, c.expected) << c.input;
    EXPECT_EQ(out.find("s3cret"), std::string::npos) << c.input;
  }
}

// Every way of writing one repository's remote gives one origin, without any user name:
// two clones of it are one project, and no user name reaches the cloud.
TEST(NormalizeOrigin, EverySpellingOfOneRepositoryMeets) {
  const char* spellings[] = {
      "alice@example.com:team/app.git",
      "alice@example.com:team/app",
      "ssh://alice@example.com/team/app.git",
      "ssh://example.com/team/app",
      "git+ssh://alice@example.com/team/app.git",
      "git@example.com:team/app.git",
      "git@example.com/team/app.git",
      "first.last@example.com:team/app.git",
      "https://example.com/team/app.git",
      "https://user:tok@example.com/team/app.git",
      "https://alice@example.com/team/app",
      "example.com:team/app.git",
      "example.com:team/app",
  };
  for (const char* spelling : spellings) {
    const std::string out = normalize_origin(spelling);
    EXPECT_EQ(out, "example.com:team/app") << spelling;
    EXPECT_EQ(normalize_origin(out), out) << spelling;
  }
}

// Texts that only look like a user part, or no address at all, are left as they are.
TEST(NormalizeOrigin, NoAddressFormLeftAlone) {
  const OriginCase cases[] = {
      {"/srv/repos/a@b.git", "/srv/repos/a@b.git"},
      {"host:team/a@b.git", "host:team/a@b"},
      {"a b@host:team/app", "a b@host:team/app"},
      {"@host:team/app", "@host:team/app"},
      {"git@host:", "host:"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_origin(c.input), c.expected) << c.input;
  }
}

TEST(NormalizeOrigin, NotationsMeetAndResultIsStable) {
  const std::string ssh = normalize_origin("git@host:team/app.git");
  const std::string web = normalize_origin("https://host/team/app.git");
  EXPECT_EQ(ssh, web);
  EXPECT_EQ(normalize_origin(ssh), ssh);
  EXPECT_EQ(normalize_origin(normalize_origin("https://git@host/team/app")), "host:team/app");
}

TEST(StripUrlCredentials, KeepsUserOnlyWherePlainlyNotASecret) {
  const OriginCase cases[] = {
      {"https://tok@host/x", "https://host/x"},
      {"http://u:p@host:8080/x", "http://host:8080/x"},
      {"ssh://git@host/x.git", "ssh://git@host/x.git"},
      {"ssh://git:pw@host/x.git", "ssh://host/x.git"},
      {"git@host:x.git", "git@host:x.git"},
      {"file:///srv/x.git", "file:///srv/x.git"},
      {"/srv/x.git", "/srv/x.git"},
      {"https://host/path/with@sign", "https://host/path/with@sign"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(strip_url_credentials(c.input), c.expected) << c.input;
  }
}

TEST(SlotKey, ConstructorsNormaliseAndLowerCase) {
  SlotKey a = SlotKey::canonical("git@Host:Team/App.git", "ws-1");
  SlotKey b = SlotKey::canonical("https://host/team/app", "ws-1");
  EXPECT_EQ(a.origin, "host:team/app");
  EXPECT_EQ(a, b);
  EXPECT_FALSE(a.fork_author.has_value());

  SlotKey fork = SlotKey::for_fork("HTTPS://Host/Team/App", "Dev", "ws-2");
  EXPECT_EQ(fork.origin, "https://host/team/app");
  EXPECT_EQ(fork.fork_author, std::optional<std::string>("Dev"));
  EXPECT_EQ(fork.workspace_id, "ws-2");

  EXPECT_EQ(SlotKey::canonical("git@host:ÄRGER/App", "w").origin, "host:ärger/app");
}

TEST(SlotKey, TextForm) {
  EXPECT_EQ(SlotKey::canonical("host:team/app", "7f3c").text(), "host:team/app||7f3c");
  EXPECT_EQ(SlotKey::for_fork("host:team/app", "dev", "7f3c").text(), "host:team/app|dev|7f3c");
  // An empty fork author reads the same as a plain slot.
  EXPECT_EQ(SlotKey::for_fork("host:team/app", "", "7f3c").text(),
            SlotKey::canonical("host:team/app", "7f3c").text());
}

TEST(SlotKey, OriginIsLowerCasedWithFullUnicodeRules) {
  // The same lower-casing as every other key: a dotted capital I keeps its dot, and a capital
  // sigma that ends a word becomes final sigma.
  EXPECT_EQ(SlotKey::canonical("git@host:team/\xC4\xB0ZM\xC4\xB0R", "w").origin,
            "host:team/i\xCC\x87zmi\xCC\x87r");
  EXPECT_EQ(SlotKey::canonical("git@host:\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3/app", "w").origin,
            "host:\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82/app");
}

}  // namespace
