// Tests of the prompt catalogue: signature checks, configured key, plain HTTP only to loopback.
#include <openssl/evp.h>

#include "kit/signing_key.hpp"
#include "cloud_fixture.hpp"
#include "quorrel/services/api/prompt_verify.hpp"
#include "support/crypto.hpp"

namespace cloud_test {
namespace {

using nlohmann::json;
using quorrel::services::api::is_trusted_prompt_base;
namespace prompt_verify = quorrel::services::api::prompt_verify;

using kit::SigningKey;

// Serves signed envelopes from the fake cloud and checks that fetch_prompts() returns a catalogue
// only if the envelope, the key id, the signature and the required entries all hold. The fixture
// signs with a key of its own and gives the service the matching public half. The signature covers
// the exact text in `signed`, so that text is checked before it is parsed. Further tests cover
// which base addresses may be used and call the verify function directly.
json entry(const std::string& id) { return {{"id", id}, {"version", 1}, {"system", "You are " + id}}; }

// Kept as text and not as a JSON value, because the signature belongs to these exact bytes; a dump
// with other spacing would need a new signature.
const std::string kCatalogue = json{{"infer-pass1", entry("p1")},
                                    {"infer-pass2", entry("p2")},
                                    {"evolve-edges", entry("e")},
                                    {"feature-categorize", entry("f")}}
                                   .dump(2);

class PromptCatalogueTest : public CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    auto o = options();
    o.prompt_signing_key_hex = key.public_hex();
    // The public key goes in with the options at creation, so the service is built anew, and the
    // sign-in comes after that.
    api = ApiService::create(store, o);
    sign_in();
  }

  // Signs the text as it stands and sends it as a JSON string within the envelope. Key id 2 is the
  // one accepted here; the cases below show 1 and 3 refused.
  json envelope(const std::string& signed_text, std::optional<std::string> signature = std::nullopt) const {
    return {{"signed", signed_text},
            {"signature", signature ? *signature : support::crypto::base64_encode(key.sign(signed_text))},
            {"keyId", 2}};
  }

  std::string fetch_error(const json& reply) {
    cloud.on("GET", "/v2/prompts", kit::Reply::json(200, reply));
    auto r = api->fetch_prompts();
    // A reply that is wrongly accepted gives "ok", which matches no expected error and so fails
    // its case.
    return r.ok() ? "ok" : r.error().message();
  }

  SigningKey key;
};

TEST_F(PromptCatalogueTest, GoodSignatureGivesTheCatalogue) {
  cloud.on("GET", "/v2/prompts", kit::Reply::json(200, envelope(kCatalogue)));
  auto prompts = api->fetch_prompts("pt BR");
  ASSERT_TRUE(prompts.ok()) << prompts.error().message();
  EXPECT_EQ(prompts->size(), 4u);
  EXPECT_EQ(prompts->at("evolve-edges").system, "You are e");
  // The language is escaped for the query, with the space as %20. Without a language the parameter
  // is left out, as the second request shows.
  EXPECT_EQ(cloud.requests()[0].target, "/v2/prompts?lang=pt%20BR");

  ASSERT_TRUE(api->fetch_prompts().ok());
  EXPECT_EQ(cloud.requests()[1].target, "/v2/prompts");
}

TEST_F(PromptCatalogueTest, EveryFailureRefusesTheWholeCatalogue) {
  const std::string good_sig = support::crypto::base64_encode(key.sign(kCatalogue));
  // 64 signature bytes make 88 base64 characters, the last two of them "=". Removing those leaves
  // 86, which the decoder must refuse and not complete by itself.
  std::string unpadded = good_sig;
  while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
  std::string wrapped = good_sig;
  wrapped.insert(40, "\n");

  // Both helpers take the envelope by value, so each case changes a copy and base stays intact.
  auto with = [&](json e, const char* k, json v) {
    e[k] = std::move(v);
    return e;
  };
  auto without = [&](json e, const char* k) {
    e.erase(k);
    return e;
  };
  // Signs the altered catalogue properly, so these cases pass the signature check and fail on the
  // content.
  auto signed_catalogue = [&](const json& catalogue) { return envelope(catalogue.dump()); };

  struct Case {
    std::string name;
    json reply;
    std::string error;
  };
  const json base = envelope(kCatalogue);
  // With several things wrong, the first check decides the message: a missing signature is named
  // before a missing keyId, and infer-pass1 before evolve-edges. One added space leaves the JSON
  // equal but still breaks the signature.
  const std::vector<Case> cases = {
      {"no signed", without(base, "signed"), "Invalid prompt response: missing signed payload"},
      {"signed not text", with(base, "signed", json::object()), "Invalid prompt response: missing signed payload"},
      {"no signature and no keyId", without(without(base, "signature"), "keyId"),
       "Invalid prompt response: missing signature"},
      {"keyId as text", with(base, "keyId", "2"), "Invalid prompt response: missing keyId"},
      {"keyId fractional", with(base, "keyId", 2.5), "Invalid prompt response: missing keyId"},
      {"keyId negative", with(base, "keyId", -1), "Invalid prompt response: missing keyId"},
      {"keyId 1", with(base, "keyId", 1), "Unknown prompt-signing keyId: 1"},
      {"keyId 3", with(base, "keyId", 3), "Unknown prompt-signing keyId: 3"},
      {"unpadded", with(base, "signature", unpadded), "Prompt signature is not valid base64: "},
      {"line break", with(base, "signature", wrapped), "Prompt signature is not valid base64: "},
      {"63 bytes", with(base, "signature", support::crypto::base64_encode(std::string(63, 'x'))),
       "Prompt signature must be 64 bytes, got 63"},
      {"empty signature", with(base, "signature", ""), "Prompt signature must be 64 bytes, got 0"},
      {"whitespace changed", with(base, "signed", kCatalogue + " "), "Prompt signature verification failed (keyId 2)"},
      {"signed array", signed_catalogue(json::array({1})), "Failed to parse prompts: "},
      {"entry without system", signed_catalogue({{"infer-pass1", {{"id", "x"}, {"version", 1}}}}),
       "Failed to parse prompts: missing field `system`"},
      {"no evolve-edges",
       signed_catalogue({{"infer-pass1", entry("a")}, {"infer-pass2", entry("b")}}),
       "Missing required prompt: evolve-edges"},
      {"no pass1 and evolve-edges", signed_catalogue({{"infer-pass2", entry("b")}}),
       "Missing required prompt: infer-pass1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = fetch_error(c.reply);
    // Compares the beginning only, since some messages continue with details from the decoder or
    // the parser.
    EXPECT_EQ(got.rfind(c.error, 0), 0u) << got;
  }

  // Reformatting the envelope around `signed` changes nothing.
  cloud.on("GET", "/v2/prompts", kit::Reply{200, "{\n  \"keyId\" : 2,\n  \"signature\": \"" + good_sig +
                                                       "\",\n  \"signed\": " + json(kCatalogue).dump() + "\n}"});
  EXPECT_TRUE(api->fetch_prompts().ok());
}

TEST_F(PromptCatalogueTest, PlainHttpOnlyToThisMachine) {
  struct Case {
    std::string base;
    bool trusted;
  };
  const std::vector<Case> cases = {
      {"https://api.example.com/v2", true},
      {"http://localhost:3008/v2", true},
      {"http://localhost/v2", true},
      {"http://127.0.0.1:8080/v2", true},
      {"http://[::1]:8080/v2", true},
      {"HTTPS://api.example.com/v2", false},
      {"http://localhost.example.com/v2", false},
      {"http://localhost@example.com/v2", false},
      {"http://localhost:80abc/v2", false},
      {"http://example.com/v2", false},
      {"ftp://localhost/v2", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_trusted_prompt_base(c.base), c.trusted) << c.base;

  auto o = options();
  o.base_url = "http://example.com/v2";
  auto remote = ApiService::create(store, o);
  // Signed in first, so that a missing sign-in cannot be the reason for the refusal below.
  remote->set_auth(auth_response("a", "r"));
  auto r = remote->fetch_prompts();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Prompt fetch requires HTTPS connection");
}

TEST(PromptVerify, BrokenConfiguredKeyIsReported) {
  SigningKey key;
  const std::string sig = support::crypto::base64_encode(key.sign("x"));
  // The same text and signature pass with the right key, so the failures below come from the key
  // alone.
  EXPECT_TRUE(prompt_verify::verify("x", sig, 2, key.public_hex()).ok());
  // One key is valid hex but only 2 bytes long; the other has the right length, but z is not a hex
  // digit.
  for (const std::string& bad : {std::string("abcd"), std::string(64, 'z')}) {
    auto s = prompt_verify::verify("x", sig, 2, bad);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message().rfind("Invalid embedded prompt-signing public key (keyId 2): ", 0), 0u)
        << s.error().message();
  }
  // Another key does not verify.
  SigningKey other;
  // A well-formed key of someone else gets as far as the signature check, so the message differs
  // from that for a broken key.
  EXPECT_EQ(prompt_verify::verify("x", sig, 2, other.public_hex()).error().message(),
            "Prompt signature verification failed (keyId 2)");
  // The built-in key is checked for its length only: 64 hex digits for 32 bytes.
  EXPECT_EQ(prompt_verify::configured_public_key_hex().size(), 64u);
}

}  // namespace
}  // namespace cloud_test
