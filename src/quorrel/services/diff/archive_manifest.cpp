// The end of the diff archive: its manifest, deflated as it is written, and the zip directory.
#include <zlib.h>

#include <memory>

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

namespace {

constexpr std::string_view kManifestName = "manifest.json";

// The manifest's text deflated by zlib at its fastest level as it comes, into the archive: it
// is text, and it is never whole in memory.
class ManifestDeflater {
 public:
  explicit ManifestDeflater(ArchiveFile& file) : file_(file) {}
  ~ManifestDeflater() {
    if (started_) ::deflateEnd(&z_);
  }
  ManifestDeflater(const ManifestDeflater&) = delete;
  ManifestDeflater& operator=(const ManifestDeflater&) = delete;

  support::Status start() {
    if (::deflateInit2(&z_, 1, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) return failed();
    started_ = true;
    sizes_.crc = static_cast<std::uint32_t>(::crc32(0L, Z_NULL, 0));
    return support::ok_status();
  }

  // Takes `text`, or the rest and the end of the stream when `last`.
  support::Status put(std::string_view text, bool last) {
    sizes_.crc = static_cast<std::uint32_t>(
        ::crc32_z(sizes_.crc, reinterpret_cast<const Bytef*>(text.data()), text.size()));
    sizes_.plain += text.size();
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z_.avail_in = static_cast<uInt>(text.size());
    for (;;) {
      z_.next_out = reinterpret_cast<Bytef*>(out_);
      z_.avail_out = sizeof out_;
      const int rc = ::deflate(&z_, last ? Z_FINISH : Z_NO_FLUSH);
      if (rc == Z_STREAM_ERROR) return failed();
      const std::size_t produced = sizeof out_ - z_.avail_out;
      sizes_.packed += produced;
      VELK_TRY(file_.append(std::string_view(out_, produced)));
      if (last ? rc == Z_STREAM_END : z_.avail_in == 0 && z_.avail_out != 0) return support::ok_status();
    }
  }

  const EntrySizes& sizes() const { return sizes_; }

 private:
  static support::Status failed() { return support::Error("Failed to compress the manifest"); }

  ArchiveFile& file_;
  z_stream z_{};
  bool started_ = false;
  EntrySizes sizes_;
  char out_[64 * 1024];
};

}  // namespace

support::Status DiffArchive::State::write_manifest(EntrySizes& sizes) {
  auto deflater = std::make_unique<ManifestDeflater>(file);
  VELK_TRY(deflater->start());
  // The text json::dump_pretty gives for {"files": [...], "version": 2}, an entry at a time.
  static constexpr std::size_t kStep = 64 * 1024;
  std::string text = "{\n  \"files\": [";
  bool first = true;
  for (const FileRecord& r : records) {
    if (r.dropped) continue;
    json item;
    if (r.unchanged) {
      item = json{{"filePath", r.path}, {"unchanged", true}};
    } else {
      json lines = json::array();
      for (std::uint32_t k = 0; k < r.range_count; ++k) {
        const LineRange& range = ranges[r.first_range + k];
        lines.push_back({range[0], range[1]});
      }
      item = json{{"authTag", support::crypto::hex_encode(r.tag.data(), r.tag.size())},
                  {"encryptedFileName", entry_name(r.path)},
                  {"filePath", r.path},
                  {"iv", support::crypto::hex_encode(r.iv.data(), r.iv.size())},
                  {"lineNumbers", std::move(lines)}};
      if (r.intents.is_array() && !r.intents.empty()) item["intentRanges"] = r.intents;
    }
    text += first ? "\n    " : ",\n    ";
    first = false;
    support::json::append_dump_pretty(text, item, 4);
    if (text.size() >= kStep) {
      VELK_TRY(deflater->put(text, false));
      text.clear();
    }
  }
  text += first ? "]" : "\n  ]";
  text += ",\n  \"version\": 2\n}";
  VELK_TRY(deflater->put(text, true));
  sizes = deflater->sizes();
  return support::ok_status();
}

support::Status DiffArchive::State::write_manifest_and_directory() {
  std::size_t sent = 0;
  std::size_t unchanged = 0;
  for (const FileRecord& r : records) {
    if (r.dropped) continue;
    ++(r.unchanged ? unchanged : sent);
  }
  spdlog::debug("Creating per-file encrypted zip with {} files", sent + unchanged);

  // The manifest's header goes first without its sizes, which are patched in once it is
  // written.
  const std::uint64_t manifest_at = file.position();
  std::string header;
  put_local_header(header, kManifestName, kFastestFlag, when, {});
  VELK_TRY(file.append(header));
  EntrySizes manifest;
  VELK_TRY(write_manifest(manifest));
  VELK_TRY(patch_local_sizes(file, manifest_at, manifest));

  // The directory, in the order the entries were written. An entry whose path a later section
  // named again was written before that section came: its bytes stay, unlisted.
  DirectoryWriter directory(file, when);
  for (const FileRecord& r : records) {
    if (r.written && !r.dropped) VELK_TRY(directory.add(entry_name(r.path), 0, r.sizes, r.offset));
  }
  VELK_TRY(directory.add(kManifestName, kFastestFlag, manifest, manifest_at));
  VELK_TRY(directory.finish());
  spdlog::debug("Created encrypted zip with {} files at {} ({} sent, {} unchanged)", sent + unchanged,
                support::text::debug_quote(path.native()), sent, unchanged);
  return support::ok_status();
}

FileHashes DiffArchive::State::take_hashes() {
  by_path.clear();
  std::vector<LineRange>().swap(ranges);
  FileHashes computed;
  while (!records.empty()) {
    FileRecord& r = records.front();
    if (!r.dropped) computed.insert_or_assign(std::move(r.path), r.hash_hex());
    records.pop_front();
  }
  return computed;
}

}  // namespace quorrel::services::diff
