// The end of the diff archive: its manifest, deflated, and the zip directory.
#include <zlib.h>

#include <algorithm>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "quorrel/services/diff/archive_state.hpp"
#include "support/json.hpp"
#include "support/text.hpp"

namespace quorrel::services::diff {

using namespace archive_parts;
using namespace packing;
using namespace zip_format;

using nlohmann::json;

support::Status DiffArchive::State::write_manifest_and_directory() {
  json files = json::array();
  std::size_t sent = 0;
  std::size_t unchanged = 0;
  for (const FileRecord& r : records) {
    if (r.dropped) continue;
    if (r.unchanged) {
      files.push_back(json{{"filePath", r.path}, {"unchanged", true}});
      ++unchanged;
      continue;
    }
    json ranges = json::array();
    for (const auto& range : r.ranges) ranges.push_back({range[0], range[1]});
    json item{{"authTag", r.tag_hex},
              {"encryptedFileName", entry_name(r.path)},
              {"filePath", r.path},
              {"iv", r.iv_hex},
              {"lineNumbers", std::move(ranges)}};
    if (r.intents.is_array() && !r.intents.empty()) item["intentRanges"] = r.intents;
    files.push_back(std::move(item));
    ++sent;
  }
  spdlog::info("Creating per-file encrypted zip with {} files", sent + unchanged);
  const std::string text = support::json::dump_pretty(json{{"files", std::move(files)}, {"version", 2}});

  // The manifest is deflated by zlib at its fastest level: it is text, and small.
  std::string packed(::compressBound(static_cast<uLong>(text.size())) + 64, '\0');
  z_stream z{};
  if (::deflateInit2(&z, 1, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Error("Failed to compress the manifest");
  }
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(packed.data());
  z.avail_out = static_cast<uInt>(packed.size());
  const int rc = ::deflate(&z, Z_FINISH);
  packed.resize(z.total_out);
  ::deflateEnd(&z);
  if (rc != Z_STREAM_END) return Error("Failed to compress the manifest");

  const EntrySizes sizes{static_cast<std::uint32_t>(::crc32(::crc32(0L, Z_NULL, 0),
                                                              reinterpret_cast<const Bytef*>(text.data()),
                                                              static_cast<uInt>(text.size()))),
                         packed.size(), text.size()};
  CentralEntry manifest{nullptr, "manifest.json", kFastestFlag, sizes, file.position()};
  std::string header;
  put_local_header(header, manifest.name, manifest.flags, when, sizes);
  VELK_TRY(file.append(header));
  VELK_TRY(file.append(packed));
  central.push_back(std::move(manifest));

  // The directory. An entry whose path a later section named again was written before that
  // section came: its bytes stay, unlisted.
  std::erase_if(central, [](const CentralEntry& e) { return e.record != nullptr && e.record->dropped; });
  DirectoryWriter directory(file, when);
  for (const CentralEntry& e : central) VELK_TRY(directory.add(e.name, e.flags, e.sizes, e.offset));
  VELK_TRY(directory.finish());
  spdlog::info("Created encrypted zip with {} files at {} ({} sent, {} unchanged)", sent + unchanged,
               support::text::debug_quote(path.native()), sent, unchanged);
  return support::ok_status();
}

}  // namespace quorrel::services::diff
