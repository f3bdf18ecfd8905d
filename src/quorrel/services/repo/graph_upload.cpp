// Commit graph uploads: gzip archive, full multipart upload and delta sync with the cloud.
#include <locale.h>
#include <wctype.h>

#include <cstdio>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>
#include <zlib.h>

#include "quorrel/services/api/api_service.hpp"
#include "quorrel/services/api/work_session.hpp"
#include "quorrel/services/diff/diff_service.hpp"
#include "quorrel/services/git/git2_repository.hpp"
#include "quorrel/services/repo/graph.hpp"
#include "support/fs.hpp"
#include "support/http_client.hpp"
#include "support/json.hpp"
#include "support/memory.hpp"
#include "support/utf8.hpp"
#include "support/text.hpp"
#include "support/turn.hpp"

namespace quorrel::services::repo::graph {

namespace fs = std::filesystem;
namespace rec = support::record;
using support::Error;

namespace {


// Created on first use and kept for the life of the process; initialisation of a function-local
// static is thread-safe, so concurrent first calls are fine. Classification goes through this
// locale and not the process-wide one, which stays plain "C" unless the program sets it. newlocale
// can fail, so callers must be ready for a zero handle.
locale_t utf8_locale() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}


// ASCII is settled by ranges and never touches the locale. Above that the C.UTF-8 tables decide,
// and if that locale could not be created, non-ASCII characters count as neither letter nor digit
// and end up as "_" in the archive name.
bool is_letter_or_digit(char32_t cp) {
  if (cp < 0x80) {
    return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
  }
  const locale_t loc = utf8_locale();
  return loc != static_cast<locale_t>(0) && iswalnum_l(static_cast<wint_t>(cp), loc) != 0;
}

// The origin part of an archive name: letters and digits kept, everything else "_".
std::string archive_origin_part(std::string_view origin) {
  std::string out;
  std::size_t i = 0;
  while (i < origin.size()) {
    const std::size_t len = support::utf8::sequence_length(origin, i);
    // A length of 0 means no character can be decoded at this position. That single byte becomes
    // "_" and the index still advances by one, so the loop ends on malformed input too.
    if (len == 0) {
      out += '_';
      ++i;
      continue;
    }
    if (is_letter_or_digit(support::utf8::decode_at(origin, i, len))) {
      out.append(origin.substr(i, len));
    } else {
      out += '_';
    }
    // Steps over the whole character, so a three-byte symbol such as the euro sign yields one "_"
    // and not three.
    i += len;
  }
  return out;
}

// A graph of a long history leaves free heap behind; it goes back once the upload is done.
struct ReleaseWhenDone {
  // Declaring the deleted copy constructor below suppresses the implicit default constructor, so
  // it has to be asked for here.
  ReleaseWhenDone() = default;
  ReleaseWhenDone(const ReleaseWhenDone&) = delete;
  ReleaseWhenDone& operator=(const ReleaseWhenDone&) = delete;
  // Runs on each way out of the scope, early error returns included. An instance must be declared
  // before the large locals of a function: locals die in reverse order, so the graph is already
  // freed when this asks for the release.
  ~ReleaseWhenDone() { support::memory::release_when_quiet(); }
};

// For clean-up whose failure must not change the result of the upload: an error is only logged. A
// file that is already gone is not an error to fs::remove and passes silently.
void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) spdlog::warn("GRAPH: Failed to remove {}: {}", support::text::debug_quote(path.native()), ec.message());
}

}  // namespace

std::string graph_archive_base_name(std::string_view origin, std::int64_t seconds) {
  return "graph_" + archive_origin_part(origin) + "_" + std::to_string(seconds);
}

// The map's own mutex covers only the lookup, so an upload waiting on one prefix does not hold up
// another. The caller gets shared ownership of the mutex and does the locking itself.
std::shared_ptr<std::mutex> GraphService::archive_lock(const std::string& base_prefix) const {
  std::lock_guard lock(archive_locks_mutex_);
  // operator[] inserts a null pointer for a prefix seen for the first time; the next line fills
  // it, and later calls get the same mutex back.
  auto& slot = archive_locks_[base_prefix];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

// Holds the whole input and the whole compressed output in memory and encodes in a single deflate
// call, so there is no loop that refills buffers. Failures name the file concerned and carry the
// underlying error as their cause.
Status GraphService::compress_file(const fs::path& input, const fs::path& output) {
  auto data = support::fs::read_file(input);
  if (!data.ok()) return Error("Failed to read input file: " + support::text::debug_quote(input.native()), data.error());

  z_stream zs{};
  // Window bits of 15 are the largest window; adding 16 makes zlib write a gzip header and trailer
  // instead of its own format, matching the ".gz" name and the "application/gzip" part type.
  if (deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Error("Failed to write compressed file: " + support::text::debug_quote(output.native()),
                 Error("gzip encoder could not start"));
  }
  std::string compressed;
  // deflateBound gives the worst-case size for this stream, so one Z_FINISH call has room for
  // everything. It must come after deflateInit2, because the bound depends on the chosen settings.
  compressed.resize(deflateBound(&zs, static_cast<uLong>(data->size())) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(data->data());
  zs.avail_in = static_cast<uInt>(data->size());
  zs.next_out = reinterpret_cast<Bytef*>(compressed.data());
  zs.avail_out = static_cast<uInt>(compressed.size());
  const int rc = deflate(&zs, Z_FINISH);
  const std::size_t produced = zs.total_out;
  // Ends the stream before the result is looked at, so the encoder's memory is freed on the
  // failure path as well.
  deflateEnd(&zs);
  // With Z_FINISH only Z_STREAM_END means a complete stream; even Z_OK would mean output is still
  // pending.
  if (rc != Z_STREAM_END) {
    return Error("Failed to write compressed file: " + support::text::debug_quote(output.native()),
                 Error(fmt::format("gzip encoding failed ({})", rc)));
  }
  // Cuts the buffer from its worst-case size to the bytes really produced, else filler would
  // follow the gzip trailer in the file.
  compressed.resize(produced);
  // Made for the upload that follows and removed after it: not worth a wait for the disk.
  if (auto s = support::fs::atomic_write(output, compressed, 0600, support::fs::Durability::unsynced); !s.ok()) {
    return Error("Failed to write compressed file: " + support::text::debug_quote(output.native()), s.error());
  }
  return support::ok_status();
}

// Writes the payload as JSON, compresses it beside that file and removes the JSON, leaving only
// the archive, which the caller must delete. The name has a resolution of one second, so callers
// that may overlap need the lock from archive_lock.
Result<fs::path> GraphService::create_graph_archive(const RepoGraphPayload& payload) const {
  std::error_code ec;
  if (auto made = support::fs::create_private_dir(work_dir_); !made.ok()) {
    return Error(fmt::format("Failed to create directory {}: {}", support::text::debug_quote(work_dir_.native()),
                             made.error().message()),
                 made.error());
  }
  // The clock is read once, so the JSON file and its archive share one base name even if the
  // second changes in between.
  const std::string base = graph_archive_base_name(payload.origin, seconds_since_epoch(now()));
  const fs::path json_path = work_dir_ / (base + ".json");
  const fs::path archive_path = work_dir_ / (base + ".json.gz");

  VELK_TRY(support::fs::atomic_write(json_path, support::json::dump_pretty(rec::write(payload)), 0600,
                                     support::fs::Durability::unsynced));
  VELK_TRY(compress_file(json_path, archive_path));
  // fs::remove also returns false when the file did not exist, without setting the error code;
  // only a real error fails the call.
  if (!fs::remove(json_path, ec) && ec) {
    return Error(fmt::format("Failed to remove {}", support::text::debug_quote(json_path.native())), Error(ec.message()));
  }
  spdlog::info("Graph archive created: {} from {}", support::text::debug_quote(archive_path.native()),
               support::text::debug_quote(json_path.native()));
  return archive_path;
}

Result<nlohmann::json> send_repo_graph_archive(api::ApiService& api, std::string_view origin,
                                               const fs::path& archive_path) {
  spdlog::info("Sending repo graph for origin: {}", origin);
  spdlog::info("Archive file path: {}", support::text::debug_quote(archive_path.native()));
  auto bytes = support::fs::read_file(archive_path);
  if (!bytes.ok()) return bytes.error();
  spdlog::info("Read {} bytes from archive file", bytes->size());

  // Only the last path component is sent, never the local directory. A name that is not valid
  // UTF-8 is replaced by a fixed one.
  const std::string file_name = support::utf8::is_valid(archive_path.filename().native())
                                    ? archive_path.filename().native()
                                    : std::string("graph.json.gz");
  // The plain form fields leave file name and content type empty; only the archive part sets them.
  auto part = [](std::string name, std::string data, std::string filename = {},
                 std::string content_type = {}) {
    support::http::MultipartPart p;
    p.name = std::move(name);
    p.data = std::move(data);
    p.filename = std::move(filename);
    p.content_type = std::move(content_type);
    return p;
  };
  std::vector<support::http::MultipartPart> parts;
  parts.push_back(part("origin", std::string(origin)));
  parts.push_back(part("async", "true"));
  // The archive bytes are moved, not copied, so bytes must not be read after this line.
  parts.push_back(part("zipFile", std::move(bytes).value(), file_name, "application/gzip"));

  support::http::Request req = api::api_request(api.base_url(), "POST", "/repos/graph");
  req.multipart = std::move(parts);

  auto res = api::send_with_token(api, std::move(req));
  if (!res.ok()) return res.error();
  if (!res->is_success()) return Error("Failed to send repo graph: " + res->body);
  // A success status is not enough: the answer must also parse as JSON, or the call fails although
  // the server accepted the upload.
  auto body = support::json::parse(res->body);
  if (!body.ok()) return Error("error decoding response body", body.error());
  return std::move(body).value();
}

Result<std::optional<std::string>> GraphService::send_repo_graph(
    const std::string& root, const std::string& origin, const std::string& client_id,
    std::optional<CollectedGraph> ahead) const {
  // Declared first so that it is destroyed after the graph and the other locals below.
  const ReleaseWhenDone release;
  const api::WorkSession::Scope bound(api::WorkSession::here(api_));
  std::optional<RepoGraphPayload> graph;
  if (ahead) {
    // Opening the repository and reading its tips are folded into one result. A failure of either
    // is not returned: it leads to a fresh collection, just like tips that differ.
    auto tips = [&]() -> Result<GraphTips> {
      auto repo = git::git2_repository::Git2Repository::open(root);
      if (!repo.ok()) return repo.error();
      return read_graph_tips(*repo);
    }();
    // The tips in ahead were read before its walk, so a branch that moved during the walk or since
    // shows up as a difference here.
    if (tips.ok() && *tips == ahead->tips) {
      graph = std::move(ahead->payload);
    } else {
      spdlog::info("GRAPH: Branches moved since the graph was collected; collecting it again");
    }
    // Frees a stale graph before the new walk starts, so two large graphs are not held at once.
    ahead.reset();
  }
  if (!graph) {
    auto collected = collect_repo_graph(root, origin, client_id);
    if (!collected.ok()) return collected.error();
    graph = std::move(collected).value();
  }

  // Archives of one origin made in the same second share a name: one upload at a time.
  const auto lock = archive_lock(archive_origin_part(origin));
  // Held until the function returns, so it covers writing, sending and removing the archive on
  // each exit. The walk above runs outside it. The guard is declared after lock and therefore
  // releases the mutex before that pointer goes.
  const auto guard = support::turn::lock_away(*lock);

  auto archive = create_graph_archive(*graph);
  if (!archive.ok()) return archive.error();
  spdlog::info("GRAPH: Archive file created at: {}", support::text::debug_quote(archive->native()));

  if (!api_) {
    remove_quietly(*archive);
    return Error("Not authenticated");
  }
  auto answer = send_repo_graph_archive(*api_, origin, *archive);
  // The archive served its purpose whatever the answer; leaving it would fill the disk.
  remove_quietly(*archive);
  if (!answer.ok()) return answer.error();

  // Expects {"cSHA": {"sha": "..."}}. An answer of another shape is still a success and falls
  // through to the empty result at the end.
  if (answer->is_object()) {
    const auto it = answer->find("cSHA");
    if (it != answer->end() && it->is_object()) {
      const auto sha = it->find("sha");
      if (sha != it->end() && sha->is_string()) {
        std::string csha = sha->get<std::string>();
        // It later goes onto a git command line: anything but a commit id is refused.
        if (!diff::is_valid_csha(csha)) {
          spdlog::warn("GRAPH: Ignoring invalid cSHA from API: {}", support::text::debug_quote(csha));
          // The upload itself was accepted, so a refused id gives an empty value and not an error.
          return std::optional<std::string>();
        }
        spdlog::info("GRAPH: Received cSHA from API: {}", csha);
        return std::optional<std::string>(std::move(csha));
      }
    }
  }
  spdlog::info("GRAPH: No cSHA in response (clusters queued for async processing)");
  return std::optional<std::string>();
}

Result<nlohmann::json> GraphService::send_repo_graph_delta(const std::string& root,
                                                           const std::string& origin,
                                                           const std::string& project_id,
                                                           bool force) const {
  const ReleaseWhenDone release;
  // Taken before the collection and checked after each answer, before that answer is used or the
  // state saved.
  const api::WorkSession work = api::WorkSession::here(api_);
  const api::WorkSession::Scope bound(work);
  auto graph = collect_repo_graph(root, origin, project_id);
  if (!graph.ok()) return graph.error();
  // Only the origins without a remote need the root to find their own state.
  const std::optional<fs::path> local_root = fs::path(root);

  // Stays empty when forced, when there is no state for this origin and when the state cannot be
  // read; all three lead to the full graph below.
  std::optional<GraphState> saved;
  if (force) {
    spdlog::info("Force upload - skipping cache");
  } else {
    auto loaded = load_graph_state(origin, local_root);
    if (loaded.ok()) {
      saved = std::move(loaded).value();
    } else {
      // A state that cannot be read would block graph sync for good: start afresh.
      spdlog::warn("GRAPH: Unreadable graph state for {} ({}); sending the full graph",
                   origin, loaded.error().chain());
      if (auto s = delete_graph_state(origin, local_root); !s.ok()) {
        spdlog::warn("GRAPH: Failed to delete graph state for {}: {}", origin,
                     s.error().chain());
      }
    }
  }

  GraphDeltaPayload payload;
  payload.origin = origin;
  payload.head = graph->head;
  payload.truncated = graph->truncated;
  payload.since = graph->since;
  payload.async = true;
  bool is_delta = false;
  if (saved) {
    const std::string hash = compute_graph_hash(graph->nodes, graph->heads);
    // Returns before the check of api_, so an unchanged graph is reported without a cloud
    // connection. The answer is built locally and the saved state stays as it is.
    if (hash == saved->hash) {
      spdlog::info("Graph unchanged (hash match) - no upload needed");
      return nlohmann::json{{"hash", hash}, {"status", "unchanged"}};
    }
    // Names the graph the delta was computed against, so the receiver can tell whether it still
    // holds that base.
    payload.lastKnownHash = saved->hash;
    payload.delta = compute_graph_delta(graph->nodes, graph->heads, *saved);
    is_delta = true;
  } else {
    spdlog::info("No cached state - sending full graph");
    payload.lastKnownHash = "";
    // Copied and not moved, because save_graph_state needs the same nodes and heads after the
    // upload.
    payload.fullGraph = FullGraph{graph->nodes, graph->heads};
  }

  if (!api_) return Error("Not authenticated");
  auto sent = api_->send_graph_delta(nlohmann::json(graph_delta_payload_json(payload)));
  if (!sent.ok()) return sent.error();
  auto [status, answer] = std::move(sent).value();

  // What the cloud holds for a session that ended meanwhile is not kept for the next one.
  VELK_TRY(work.check());
  if (status >= 200 && status < 300) {
    // Saved only once the cloud has accepted the graph. Saving earlier would make a later delta
    // start from a graph the cloud never received.
    VELK_TRY(save_graph_state(origin, graph->nodes, graph->heads, local_root));
    spdlog::info(is_delta ? "Graph delta uploaded successfully"
                          : "Graph (full) uploaded successfully");
    return answer;
  }
  if (status == 409) {
    spdlog::warn("Hash mismatch detected - retrying with full graph");
    // Deleted before the retry: if the retry fails too, the next call finds no state and starts
    // with the full graph instead of the refused hash.
    VELK_TRY(delete_graph_state(origin, local_root));
    // The body carries either a delta or the full graph, so the delta is dropped before the graph
    // is filled in.
    payload.delta.reset();
    payload.fullGraph = FullGraph{graph->nodes, graph->heads};
    auto retry = api_->send_graph_delta(nlohmann::json(graph_delta_payload_json(payload)));
    if (!retry.ok()) return retry.error();
    auto [retry_status, retry_answer] = std::move(retry).value();
    VELK_TRY(work.check());
    // There is one retry only; a second 409 ends here as an error that carries its status.
    if (retry_status < 200 || retry_status >= 300) {
      return Error("Failed to upload graph after retry: " + support::json::dump(retry_answer))
          .with_http_status(retry_status);
    }
    VELK_TRY(save_graph_state(origin, graph->nodes, graph->heads, local_root));
    spdlog::info("Graph uploaded successfully (after retry with full graph)");
    return retry_answer;
  }
  // Other statuses leave the saved state untouched, so the next call that is not forced compares
  // against the same base again.
  return Error(fmt::format("Failed to upload graph: status={}, response={}", status, support::json::dump(answer)))
      .with_http_status(status);
}

}  // namespace quorrel::services::repo::graph
