// JSON read out of a model's reply: fenced, wrapped in prose, cut off at the token budget, or
// nothing like JSON at all. Every reader of such replies gets the same text.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz_input.hpp"
#include "quorrel/services/clustering/llm_json.hpp"
#include "quorrel/services/inference/json_response.hpp"
#include "quorrel/services/inference/types.hpp"
#include "quorrel/services/llm/claude_api.hpp"
#include "quorrel/services/llm/local_intents.hpp"
#include "support/llm_json.hpp"

namespace {

namespace analyzer = quorrel::services::inference::analyzer;
namespace clustering = quorrel::services::clustering;
namespace claude_api = quorrel::services::llm::claude_api;
namespace local_intents = quorrel::services::llm::local_intents;
using nlohmann::json;

// What the readers hand on is written out again (to the front end, to stored files).
void write_out(const json& value) { (void)value.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet();
  fuzz::Input in(data, size);
  const std::uint8_t which = in.byte();
  const std::string_view reply = in.rest();

  switch (which % 5) {
    case 0: {
      std::vector<json> seen;
      analyzer::extract_json_response(reply, [&](const json& document) {
        write_out(document);
        seen.push_back(document);
        return seen.size() > 2;
      });
      if (auto any = analyzer::parse_json_response<json>(reply)) write_out(*any);
      break;
    }
    case 1:
      (void)analyzer::parse_json_response<std::vector<quorrel::services::inference::types::StoryGroup>>(
          reply);
      break;
    case 2: {
      (void)support::llm_json::unfenced(reply);
      if (auto value = clustering::extract_json_object(reply)) write_out(*value);
      break;
    }
    case 3: {
      const std::string text = claude_api::extract_json_from_response(reply);
      auto value = json::parse(text, nullptr, false);
      if (!value.is_discarded()) write_out(value);
      break;
    }
    default: {
      auto parsed = local_intents::LocalIntentService::parse_response(reply);
      if (auto* ok = std::get_if<local_intents::ParsedResponse>(&parsed)) {
        for (const auto& s : ok->suggestions) {
          for (const auto& b : s.blocks) (void)b;
        }
      }
      break;
    }
  }
  return 0;
}
