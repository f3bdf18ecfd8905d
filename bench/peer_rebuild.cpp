// How many teammate files rebuild exactly: replays a range of real commits as uploads.
//
//   bench_peer_rebuild <repository> <range> [--list]
//
// For each commit of the range with one parent (git rev-list <range>, merges left out), a
// shared clone of the repository is put at the commit with HEAD at its parent, as a teammate's
// working tree that holds the commit's changes uncommitted. Its diff goes through the real
// upload (fingerprint, git diff, per-file encrypted archive, multipart post) to a loopback
// cloud; every file of the archive is then rebuilt on a peer through the real download,
// decryption and patch, against the repository itself, and compared byte for byte with the
// file at the commit. Prints the counts; --list names every file that did not rebuild. An
// archive that does not read back whole in libzip is reported at once; it, a failed upload or
// a range whose uploads rebuilt no file at all fails the run (exit status 1).

#include <zip.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <git2.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "bench_archive.hpp"
#include "bench_util.hpp"
#include "kit/fake_http.hpp"
#include "quorrel/services/api/api_service.hpp"
#include "quorrel/services/diff/diff_service.hpp"
#include "quorrel/services/git/git2_repository.hpp"
#include "quorrel/services/git/git_service.hpp"
#include "quorrel/services/storage/storage.hpp"
#include "support/fs.hpp"
#include "support/process.hpp"
#include "support/time.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using quorrel::services::diff::DiffService;
using quorrel::services::diff::DiffUploadRequest;
using quorrel::services::diff::DiffUploadUploaded;
using quorrel::services::git::git2_repository::Git2Repository;

const std::string kOrigin = "bench.invalid:peer/rebuild";

bool git_ok(const fs::path& dir, std::vector<std::string> args, std::string* out = nullptr) {
  args.insert(args.begin(), "git");
  auto r = support::process::run({.argv = std::move(args), .cwd = dir, .timeout = std::chrono::minutes(5)});
  if (!r.ok() || !r->success()) {
    std::fprintf(stderr, "git failed in %s: %s\n", dir.c_str(),
                 r.ok() ? r->stderr_text.c_str() : r.error().message().c_str());
    return false;
  }
  if (out != nullptr) *out = r->stdout_text;
  return true;
}

// The archive's sealed entries by file path, as the cloud hands them out one by one.
std::map<std::string, std::string> sealed_entries(const std::string& zip_bytes) {
  std::map<std::string, std::string> raw;
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(zip_bytes.data(), zip_bytes.size(), 0, &err);
  zip_t* za = src ? zip_open_from_source(src, ZIP_RDONLY, &err) : nullptr;
  if (za == nullptr) {
    if (src) zip_source_free(src);
    return {};
  }
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
    std::string content(st.size, '\0');
    zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    zip_fread(f, content.data(), st.size);
    zip_fclose(f);
    raw[st.name] = std::move(content);
  }
  zip_discard(za);
  std::map<std::string, std::string> out;
  const json manifest = json::parse(raw["manifest.json"]);
  for (const auto& f : manifest["files"]) {
    if (f.contains("unchanged")) continue;
    out[f["filePath"]] = json{{"encryptedContent", raw[f["encryptedFileName"]]},
                              {"iv", f["iv"]},
                              {"authTag", f["authTag"]}}
                             .dump();
  }
  return out;
}

// The file's bytes at a commit; none when the commit has no such file.
std::optional<std::string> file_at(const Git2Repository& repo, const std::string& commit, const std::string& path) {
  auto content = repo.get_blob_from_commit(commit, path);
  if (!content.ok()) return std::nullopt;
  return std::move(content).value();
}

bool same_but_blanks(const std::string& a, const std::string& b) {
  auto squeeze = [](const std::string& s) {
    std::string out;
    for (char c : s) {
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') out += c;
    }
    return out;
  };
  return squeeze(a) == squeeze(b);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <repository> <range> [--list]\n", argv[0]);
    return 2;
  }
  const fs::path source = fs::absolute(argv[1]);
  const std::string range = argv[2];
  const bool list = argc > 3 && std::string(argv[3]) == "--list";
  spdlog::set_level(spdlog::level::off);
  const std::string home = bench::isolated_home();
  if (home.empty()) return 1;
  const fs::path scratch = fs::path(home) / "scratch";
  fs::create_directories(scratch);

  std::string commits_text;
  if (!git_ok(source, {"rev-list", "--reverse", "--no-merges", "--min-parents=1", range, "--"}, &commits_text)) return 1;
  std::vector<std::string> commits;
  for (std::size_t at = 0; at < commits_text.size();) {
    const std::size_t nl = commits_text.find('\n', at);
    const std::string line = commits_text.substr(at, nl - at);
    if (!line.empty()) commits.push_back(line);
    if (nl == std::string::npos) break;
    at = nl + 1;
  }

  // The teammate: a clone sharing the repository's objects.
  const fs::path teammate = scratch / "teammate";
  if (!git_ok(scratch, {"clone", "-q", "--shared", "--no-checkout", source.string(), teammate.string()})) return 1;
  auto mine = Git2Repository::open(source);
  if (!mine.ok()) {
    std::fprintf(stderr, "cannot open %s: %s\n", source.c_str(), mine.error().message().c_str());
    return 1;
  }
  auto initial = mine->get_initial_commit();
  if (!initial.ok()) return 1;

  // The cloud keeps the latest archive and hands out one sealed file per request.
  kit::FakeHttpServer cloud;
  std::mutex held_mu;
  std::map<std::string, std::string> held;
  bench::ArchiveRead read;
  cloud.on("POST", "/v2/repos/peers", [&](const kit::Request& req) {
    const kit::Part* zip = req.part("zipFile");
    std::lock_guard lock(held_mu);
    read = zip ? bench::read_archive_bytes(zip->content) : bench::ArchiveRead{0, "no zipFile part"};
    held = zip && read.fault.empty() ? sealed_entries(zip->content) : std::map<std::string, std::string>{};
    return kit::Reply::json(200, {{"acceptedFiles", json::array()}});
  });
  cloud.on("GET", "/v2/repos/diff-file", [&](const kit::Request& req) {
    std::lock_guard lock(held_mu);
    const auto it = held.find(req.param("fpath"));
    return it == held.end() ? kit::Reply(404, "{}") : kit::Reply(200, it->second);
  });

  auto store = quorrel::services::storage::StorageCache::in_memory();
  quorrel::services::api::ApiServiceOptions options;
  options.base_url = cloud.url() + "/v2";
  auto api = quorrel::services::api::ApiService::create(store, options);
  const auto expires = support::time::rfc3339(std::chrono::system_clock::now() + std::chrono::hours(24));
  auto auth = quorrel::services::api::AuthResponse::from_json(
      {{"user", {{"_id", "u1"}, {"email", "bench@example.invalid"}, {"name", "Bench"}, {"plan", {{"tier", "team"}}}}},
       {"tokens", {{"access", {{"token", "a"}, {"expires", expires}}}, {"refresh", {{"token", "r"}, {"expires", expires}}}}}});
  if (!auth.ok()) return 1;
  api->set_auth(std::move(auth).value());
  auto git = std::make_shared<quorrel::services::git::GitService>(0);
  DiffService diff(git, api, scratch / "work", std::chrono::milliseconds(0));

  std::size_t files = 0, exact = 0, blanks = 0, differ = 0, refused = 0, skipped_commits = 0, failed_commits = 0;
  std::map<std::string, std::size_t> reasons;
  for (const auto& commit : commits) {
    const std::string parent = commit + "^";
    std::string parent_id;
    if (!git_ok(teammate, {"rev-parse", parent}, &parent_id)) return 1;
    while (!parent_id.empty() && parent_id.back() == '\n') parent_id.pop_back();
    if (!git_ok(teammate, {"checkout", "-q", "-f", "--detach", commit}) || !git_ok(teammate, {"clean", "-q", "-f", "-d"}) ||
        !git_ok(teammate, {"reset", "-q", "--soft", parent_id})) {
      return 1;
    }
    {
      std::lock_guard lock(held_mu);
      held.clear();
    }
    DiffUploadRequest r;
    r.root = teammate.string();
    r.origin = kOrigin;
    r.csha = parent_id;
    r.initial_commit = *initial;
    r.client_id = "bench";
    r.force = true;
    auto sent = diff.send_project_diffs(r);
    if (!sent.ok()) {
      std::printf("%s: upload failed: %s\n", commit.substr(0, 10).c_str(), sent.error().message().c_str());
      ++failed_commits;
      continue;
    }
    if (!std::holds_alternative<DiffUploadUploaded>(*sent)) {
      ++skipped_commits;
      continue;
    }
    std::vector<std::string> paths;
    {
      std::lock_guard lock(held_mu);
      (void)bench::require_whole(read, 0, commit.substr(0, 10));
      for (const auto& [path, sealed] : held) paths.push_back(path);
    }
    for (const auto& path : paths) {
      ++files;
      const std::string want = file_at(*mine, commit, path).value_or("");
      auto got = diff.diff_with_peer(source.string(), "teammate", path, kOrigin, path, parent_id, *initial);
      std::string outcome;
      if (!got.ok()) {
        ++refused;
        outcome = "not rebuilt: " + got.error().message();
      } else {
        auto bytes = support::fs::read_file(got->peer_file);
        const std::string rebuilt = bytes.ok() ? *bytes : std::string("\x01<unreadable>");
        if (rebuilt == want && !got->warning) {
          ++exact;
          continue;
        }
        if (rebuilt != want && same_but_blanks(rebuilt, want)) {
          ++blanks;
          outcome = "differs in blanks only (the diff ignores them)";
        } else {
          ++differ;
          outcome = rebuilt == want ? "exact, with a warning" : "differs";
          if (rebuilt.empty() && !want.empty()) outcome = "empty";
        }
      }
      ++reasons[outcome.substr(0, outcome.find(':'))];
      if (list) std::printf("%s %s: %s\n", commit.substr(0, 10).c_str(), path.c_str(), outcome.c_str());
    }
  }
  std::printf("commits %zu (no diff to upload: %zu, upload failed: %zu), files %zu\n", commits.size(), skipped_commits,
              failed_commits, files);
  std::printf("rebuilt exactly            %zu\n", exact);
  std::printf("differs in blanks only     %zu\n", blanks);
  std::printf("reported, not rebuilt      %zu\n", refused);
  std::printf("wrong (differs or empty)   %zu\n", differ);
  for (const auto& [reason, n] : reasons) std::printf("  %-40s %zu\n", reason.c_str(), n);
  if (files == 0 && commits.size() > skipped_commits) {
    std::fprintf(stderr, "no file of the range's uploads was rebuilt\n");
    return 1;
  }
  return bench::archives_status() != 0 || failed_commits != 0 ? 1 : 0;
}
