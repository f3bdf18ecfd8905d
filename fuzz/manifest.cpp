// Extension manifests, as an extension sends them in its handshake: read by the record
// reader, turned into what the front end lists, and written out for it.

#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/extension_commands.hpp"
#include "extension/manifest.hpp"
#include "fuzz_input.hpp"
#include "support/json.hpp"
#include "support/record.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = support::json::parse(text);
  if (!value.ok()) return 0;
  auto manifest = extension::manifest::read_manifest(*value);
  if (!manifest.ok()) return 0;
  const auto info = commands::extensions::to_manifest_info(*manifest);
  (void)support::json::dump(commands::extensions::to_json(info));
  // Stored and read back, a manifest stays the same.
  const auto stored = support::record::write<extension::manifest::ExtensionManifest, nlohmann::json>(*manifest);
  auto again = extension::manifest::read_manifest(stored);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK((support::record::write<extension::manifest::ExtensionManifest, nlohmann::json>(*again) == stored));
  return 0;
}
