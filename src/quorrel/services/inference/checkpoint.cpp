// Resume files of an inference run, written line by line and read back after a crash.
#include "quorrel/services/inference/checkpoint.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include <spdlog/spdlog.h>

#include "support/fs.hpp"
#include "support/json.hpp"
#include "support/record.hpp"
#include "support/text.hpp"
#include "support/utf8.hpp"

namespace quorrel::services::inference::checkpoint {

namespace record = support::record;
using nlohmann::json;
using nlohmann::ordered_json;
using support::make_error;

namespace {

std::string quoted(const fs::path& path) { return support::text::debug_quote(path.string()); }

// Takes the cause from errno as it stands at the call, so it belongs directly on the failure path,
// before another system call can overwrite the value.
support::Error system_error(std::string what) {
  return support::Error(std::move(what), support::Error(std::strerror(errno)));
}

// Only the last extension is dropped: a base of "out/run.v2.json" with ".ckpt" gives
// "out/run.v2.ckpt". Two bases in one directory that differ only in their last extension therefore
// share a resume file.
fs::path sibling(const fs::path& base, std::string_view suffix) {
  std::string stem = support::utf8::lossy(base.stem().string());
  return base.parent_path() / (stem + std::string(suffix));
}

// Appends one record line, on the disk when this returns: each line stands for a model call.
// A line cut short (by a crash, or a full disk) never takes the next record with it.
Status append_line(const fs::path& path, const std::string& line, std::string_view open_error,
                   const support::fs::DiskWriter& disk) {
  // O_APPEND puts each write at the current end of the file, O_CREAT lets the first record create
  // it, and O_CLOEXEC keeps the descriptor out of programs the process starts. The mode is
  // narrowed by the umask.
  const support::fs::Fd fd(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (!fd.valid()) return system_error(fmt::format("{}: {}", open_error, quoted(path)));
  // The newline is what read_lines splits on. The record itself must not contain a raw one; dump()
  // without indentation guarantees that, since it escapes line breaks inside strings.
  auto appended = support::fs::append_lines(fd.get(), path, line + "\n", disk);
  if (!appended.ok()) return appended.error();
  return {};
}

// Calls `each(line_number, trimmed_line)` for every non-empty line. A line that is not UTF-8
// (an append cut inside a character by a crash) is skipped with a warning naming the file
// kind (`what`) and the line, like any other damaged line.
template <typename F>
Status read_lines(const fs::path& path, std::string_view open_error, std::string_view what, F&& each) {
  std::error_code ec;
  // A file that does not exist yet is a fresh run, not an error: `each` is never called and the
  // caller gets an empty result.
  if (!fs::exists(path, ec) || ec) return {};
  std::ifstream in(path, std::ios::binary);
  if (!in) return system_error(fmt::format("{}: {}", open_error, quoted(path)));
  std::string line;
  std::size_t number = 0;
  while (std::getline(in, line)) {
    // Counted before any check, so skipped and blank lines count too and a warning names the real
    // line of the file.
    ++number;
    if (!support::utf8::is_valid(line)) {
      spdlog::warn("Skipping corrupt {} line {}: not valid UTF-8", what, number);
      continue;
    }
    auto trimmed = support::text::trim(line);
    if (trimmed.empty()) continue;
    each(number, trimmed);
  }
  // The loop ends both at the end of the file and on a read failure; only the latter sets the bad
  // bit. `each` has already run for the earlier lines by then, so callers must drop what they
  // gathered when this returns an error.
  if (in.bad()) return make_error("Failed to read line {}", number + 1);
  return {};
}

// One record of the story file, such as {"commits":["a1","b2"],"story":{...}}. The story stays raw
// JSON, so its inner shape is not checked when the file is loaded.
struct StoryLine {
  std::vector<std::string> commits;
  json story;
  static const record::Spec& record_spec() {
    static const record::Spec spec{
        "StoryCheckpoint",
        {record::field<&StoryLine::commits>("commits"), record::field<&StoryLine::story>("story")}};
    return spec;
  }
};

// One record of the evolution file. An empty edge list still carries meaning: the bucket was
// classified and gave no edges, so it need not be sent to the model again.
struct EdgeLine {
  std::uint64_t bucket = 0;
  std::vector<json> edges;
  static const record::Spec& record_spec() {
    static const record::Spec spec{
        "EdgeCheckpoint",
        {record::field<&EdgeLine::bucket>("bucket", record::usize), record::field<&EdgeLine::edges>("edges")}};
    return spec;
  }
};

// The common shape of the two files that are written in one piece. head_sha and commits_arg
// identify the run the items were computed for.
template <typename Item>
struct WholeFile {
  std::string head_sha;
  std::uint32_t commits_arg = 0;
  std::vector<Item> items;
};

// Gives nothing for a missing, unreadable or malformed file alike, so the caller simply computes
// the data again. One bad item rejects the whole file, because a shortened list would otherwise
// pass for the complete one.
template <typename Item>
std::optional<WholeFile<Item>> read_whole(const fs::path& path, const char* list_key) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::nullopt;
  auto text = support::fs::read_file(path);
  if (!text.ok()) return std::nullopt;
  auto parsed = support::json::parse_strict(*text);
  if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
  const json& doc = *parsed;
  WholeFile<Item> out;
  auto head = doc.find("head_sha");
  auto arg = doc.find("commits_arg");
  auto list = doc.find(list_key);
  if (head == doc.end() || arg == doc.end() || list == doc.end()) return std::nullopt;
  if (!record::read_value(*head, out.head_sha).ok()) return std::nullopt;
  if (!record::read_value(*arg, out.commits_arg).ok()) return std::nullopt;
  // The two item types are read by different functions, so list_key has to name the list that
  // belongs to Item: "commits" for CommitData, "groups" for StoryGroup.
  if constexpr (std::is_same_v<Item, types::CommitData>) {
    if (!list->is_array()) return std::nullopt;
    for (const auto& c : *list) {
      auto commit = types::commit_from_json(c);
      if (!commit.ok()) return std::nullopt;
      out.items.push_back(std::move(*commit));
    }
  } else {
    auto groups = types::read_groups(*list);
    if (!groups.ok()) return std::nullopt;
    out.items = std::move(*groups);
  }
  return out;
}

// Replaced whole once the new file is on the disk: a crash while writing keeps the old one,
// whose loss would have every story analysed and paid for again.
Status write_whole(const fs::path& path, const ordered_json& doc, std::string_view error) {
  if (auto written = support::fs::atomic_write(path, doc.dump(), 0644); !written.ok()) {
    return support::Error(fmt::format("{}: {}", error, quoted(path)), written.error());
  }
  return {};
}

}  // namespace

std::optional<std::vector<types::CommitData>> ExtractCheckpoint::load_if_valid(const fs::path& path,
                                                                              const std::string& head,
                                                                              std::uint32_t commits_arg) {
  auto file = read_whole<types::CommitData>(path, "commits");
  if (!file) return std::nullopt;
  // Both values must match. A file saved for head "a1" with 200 commits is refused for "a1" with
  // 500, as the list would cover a different range; the caller sees the same empty result as for a
  // missing file.
  if (file->head_sha != head || file->commits_arg != commits_arg) {
    spdlog::debug("Extract checkpoint stale (cached head={}, commits={} vs current head={}, commits={})",
                  file->head_sha, file->commits_arg, head, commits_arg);
    return std::nullopt;
  }
  // The explicit move is needed because a member of a local is not moved out on return by itself;
  // without it the whole list would be copied.
  return std::move(file->items);
}

Status ExtractCheckpoint::save(const fs::path& path, const std::string& head, std::uint32_t commits_arg,
                               const std::vector<types::CommitData>& commits) {
  ordered_json doc = ordered_json::object();
  doc["head_sha"] = head;
  doc["commits_arg"] = commits_arg;
  // This key has to equal the list key load_if_valid passes to read_whole, or no saved file would
  // ever load.
  doc["commits"] = types::to_json(commits);
  return write_whole(path, doc, "Failed to write extract checkpoint");
}

std::optional<std::vector<types::StoryGroup>> Pass1Checkpoint::load_if_valid(const fs::path& path,
                                                                             const std::string& head,
                                                                             std::uint32_t commits_arg) {
  auto file = read_whole<types::StoryGroup>(path, "groups");
  if (!file) return std::nullopt;
  // Groups are tied to the same two values as the extracted commits, so a new head or commit count
  // discards both files.
  if (file->head_sha != head || file->commits_arg != commits_arg) {
    spdlog::debug("Pass1 checkpoint stale (cached head={}, commits={} vs current head={}, commits={})",
                  file->head_sha, file->commits_arg, head, commits_arg);
    return std::nullopt;
  }
  return std::move(file->items);
}

Status Pass1Checkpoint::save(const fs::path& path, const std::string& head, std::uint32_t commits_arg,
                             const std::vector<types::StoryGroup>& groups) {
  ordered_json doc = ordered_json::object();
  doc["head_sha"] = head;
  doc["commits_arg"] = commits_arg;
  doc["groups"] = types::to_json(groups);
  return write_whole(path, doc, "Failed to write Pass1 checkpoint");
}

// Only the address of the disk writer is kept, so the writer must outlive this object.
InferenceCheckpoint::InferenceCheckpoint(const fs::path& base_path, const support::fs::DiskWriter& disk)
    : path_(sibling(base_path, ".ckpt")), disk_(&disk) {}

// Damaged lines cost only themselves: with three lines of which the second does not parse, two
// stories come back and the third group of commits is absent from `done`, if it was the damaged
// one.
Result<LoadedStories> InferenceCheckpoint::load() const {
  LoadedStories out;
  auto status = read_lines(path_, "Failed to open checkpoint", "checkpoint", [&](std::size_t number, std::string_view line) {
    auto rec = record::read_text<StoryLine>(line);
    if (!rec.ok()) {
      spdlog::warn("Skipping corrupt checkpoint line {}: {}", number, rec.error().message());
      return;
    }
    // The commit ids are sorted into a key, so their order does not matter: ["b2","a1"] is filed
    // under ["a1","b2"], the form is_done looks up.
    auto key = rec->commits;
    std::sort(key.begin(), key.end());
    out.done.insert(std::move(key));
    out.stories.push_back(std::move(rec->story));
  });
  if (!status.ok()) return status.error();
  spdlog::debug("Loaded {} completed stories from checkpoint", out.stories.size());
  return out;
}

// Writes the ids in the order given, as load does the sorting. Nothing here looks for an earlier
// record of the same commits; a second one would load as a second story, so callers ask is_done
// first.
Status InferenceCheckpoint::append(const std::vector<std::string>& commits, const json& story) const {
  ordered_json line = ordered_json::object();
  line["commits"] = commits;
  line["story"] = story;
  return append_line(path_, line.dump(), "Failed to open checkpoint for append", *disk_);
}

// Takes the ids by value, so sorting leaves the caller's list alone. The answer reflects the
// moment of load: records appended later are not in `loaded`.
bool InferenceCheckpoint::is_done(const LoadedStories& loaded, std::vector<std::string> commits) {
  std::sort(commits.begin(), commits.end());
  return loaded.done.count(commits) > 0;
}

EvolutionCheckpoint::EvolutionCheckpoint(const fs::path& base_path, const support::fs::DiskWriter& disk)
    : path_(sibling(base_path, ".evolve.ckpt")), disk_(&disk) {}

Result<LoadedEdges> EvolutionCheckpoint::load() const {
  LoadedEdges out;
  auto status =
      read_lines(path_, "Failed to open evolution checkpoint", "evolution checkpoint", [&](std::size_t number, std::string_view line) {
        auto rec = record::read_text<EdgeLine>(line);
        if (!rec.ok()) {
          spdlog::warn("Skipping corrupt evolution checkpoint line {}: {}", number, rec.error().message());
          return;
        }
        // Recorded even when the line holds no edges; the edges alone could not show that such a
        // bucket is finished.
        out.buckets.insert(rec->bucket);
        for (auto& e : rec->edges) out.edges.push_back(std::move(e));
      });
  if (!status.ok()) return status.error();
  spdlog::debug("Loaded {} edges from {} buckets in checkpoint", out.edges.size(), out.buckets.size());
  return out;
}

// The bucket number is the caller's own index. It identifies the same stories on resume only as
// long as bucketing gives the same order again.
Status EvolutionCheckpoint::append(std::uint64_t bucket, const std::vector<json>& edges) const {
  ordered_json line = ordered_json::object();
  line["bucket"] = bucket;
  ordered_json list = ordered_json::array();
  // Goes through text because json and ordered_json are distinct types, and an ordered array holds
  // ordered elements.
  for (const auto& e : edges) list.push_back(ordered_json::parse(e.dump()));
  line["edges"] = std::move(list);
  return append_line(path_, line.dump(), "Failed to open evolution checkpoint for append", *disk_);
}

}  // namespace quorrel::services::inference::checkpoint
