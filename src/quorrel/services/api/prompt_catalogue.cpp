// Fetching the signed prompt catalogue, only over HTTPS or from a loopback address.
#include <spdlog/spdlog.h>

#include "quorrel/services/api/api_service.hpp"
#include "quorrel/services/api/prompt_verify.hpp"
#include "support/json.hpp"
#include "support/text.hpp"

namespace quorrel::services::api {

using support::make_error;

// Decides whether a base URL may serve the prompt catalogue; fetch_prompts asks this before it
// sends anything. Every https URL passes. An http URL passes only when its host is exactly one of
// three loopback names, compared case-sensitively, with an optional port.
bool is_trusted_prompt_base(std::string_view base_url) {
  if (base_url.substr(0, 8) == "https://") return true;
  constexpr std::string_view kHttp = "http://";
  if (base_url.substr(0, kHttp.size()) != kHttp) return false;
  std::string_view authority = base_url.substr(kHttp.size());
  // The authority ends at the first '/', '?' or '#', or at the end of the text when none occurs.
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return false;

  std::string_view host;
  std::string_view rest;
  // An IPv6 literal contains colons itself, so its brackets mark where the host ends. "[::1]:3000"
  // gives host "::1" and rest ":3000".
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(1, close - 1);
    rest = authority.substr(close + 1);
  } else {
    auto colon = authority.find(':');
    host = authority.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view{} : authority.substr(colon);
  }
  if (!rest.empty()) {
    // What follows the host must be a colon and at least one digit, so "localhost:" and "[::1]x"
    // are refused. The port's range is not checked.
    if (rest.front() != ':' || rest.size() == 1) return false;
    for (char c : rest.substr(1)) {
      if (c < '0' || c > '9') return false;
    }
  }
  return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

Result<std::map<std::string, PromptEntry>> ApiService::fetch_prompts(const std::optional<std::string>& lang) {
  if (!is_trusted_prompt_base(base_url())) return support::Error("Prompt fetch requires HTTPS connection");

  const std::string path =
      lang ? "/prompts?lang=" + support::text::percent_encode_query_value(*lang) : std::string("/prompts");
  auto reply = make_authenticated_request("GET", path);
  if (!reply.ok()) return reply.error();

  const nlohmann::json& r = *reply;
  // Yields null for an absent key and also for a reply that is not an object, so a list or a bare
  // string ends in the missing-payload error below.
  auto member = [&](const char* key) -> const nlohmann::json* {
    if (!r.is_object()) return nullptr;
    auto it = r.find(key);
    return it == r.end() ? nullptr : &*it;
  };
  const auto* signed_value = member("signed");
  if (signed_value == nullptr || !signed_value->is_string()) {
    return support::Error("Invalid prompt response: missing signed payload");
  }
  const auto* signature = member("signature");
  if (signature == nullptr || !signature->is_string()) {
    return support::Error("Invalid prompt response: missing signature");
  }
  const auto* key_id_value = member("keyId");
  std::uint64_t key_id = 0;
  // The JSON library stores non-negative and signed integers as different kinds, so both are
  // accepted here. Negative numbers, fractions and numeric strings count as a missing keyId.
  if (key_id_value != nullptr && key_id_value->is_number_unsigned()) {
    key_id = key_id_value->get<std::uint64_t>();
  } else if (key_id_value != nullptr && key_id_value->is_number_integer() &&
             key_id_value->get<std::int64_t>() >= 0) {
    key_id = static_cast<std::uint64_t>(key_id_value->get<std::int64_t>());
  } else {
    return support::Error("Invalid prompt response: missing keyId");
  }

  const std::string& signed_text = signed_value->get_ref<const std::string&>();
  // The signature covers the text exactly as received, so it is checked on that string before any
  // of it is parsed.
  VELK_TRY(prompt_verify::verify(signed_text, signature->get_ref<const std::string&>(), key_id,
                                 prompt_signing_key_hex()));

  auto catalogue = support::json::parse(signed_text);
  if (!catalogue.ok()) return make_error("Failed to parse prompts: {}", catalogue.error().message());
  if (!catalogue->is_object()) {
    return make_error("Failed to parse prompts: invalid type: {}, expected a map",
                      catalogue->is_array() ? "sequence" : catalogue->type_name());
  }
  std::map<std::string, PromptEntry> prompts;
  // One unreadable entry fails the whole fetch, so callers get a complete catalogue or an error.
  for (const auto& [name, value] : catalogue->items()) {
    auto entry = PromptEntry::from_json(value);
    if (!entry.ok()) return make_error("Failed to parse prompts: {}", entry.error().message());
    prompts[name] = std::move(entry).value();
  }
  for (const char* required : {"infer-pass1", "infer-pass2", "evolve-edges"}) {
    if (!prompts.count(required)) return make_error("Missing required prompt: {}", required);
  }
  spdlog::info("Fetched {} prompts from API (signature verified, keyId {})", prompts.size(), key_id);
  return prompts;
}

}  // namespace quorrel::services::api
