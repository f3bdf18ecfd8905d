// Deep links: the address the desktop hands the application on its command line.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/deep_link.hpp"
#include "fuzz_input.hpp"
#include "support/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet();
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const std::string decoded = app::deep_link::percent_decode(text);
  FUZZ_CHECK(support::utf8::is_valid(decoded));
  if (text.find_first_of("%+") == std::string_view::npos) {
    FUZZ_CHECK(decoded == support::utf8::lossy(text));
  }

  // As typed, and with the scheme in front.
  for (const std::string& url : {std::string(text), "velkcode://" + std::string(text)}) {
    const auto link = app::deep_link::parse(url);
    if (!link) continue;
    FUZZ_CHECK(!link->id.empty() && link->id.size() <= 64);
    FUZZ_CHECK(!link->origin.empty());
    FUZZ_CHECK(support::utf8::is_valid(link->origin));
    nlohmann::ordered_json j = *link;
    // Strict writing: a link that reached this far is valid text.
    (void)j.dump();
    FUZZ_CHECK(app::deep_link::parse(url) == link);
  }
  return 0;
}
