// An intent's code blocks, decrypted with the repository key where one opens them.

#include <algorithm>

#include <spdlog/spdlog.h>

#include "quorrel/handlers/intent/handlers.hpp"
#include "quorrel/state.hpp"
#include "quorrel/services/api/api_service.hpp"
#include "quorrel/services/storage/encryption.hpp"
#include "quorrel/services/git/git2_repository.hpp"
#include "quorrel/services/intents/intent_types.hpp"
#include "quorrel/services/repo/project.hpp"
#include "quorrel/services/repo/repo_service.hpp"
#include "support/text.hpp"

namespace quorrel::handlers::intent {

using nlohmann::json;
using support::Result;
using services::storage::encryption::EncryptionService;
namespace types = services::intents::intent_types;

namespace {

// Keeps the order of first insertion, which is the order in which the spellings are tried, and
// spares a second trial of the same text.
void add_candidate(std::vector<std::string>& list, std::string text) {
  if (std::find(list.begin(), list.end(), text) == list.end()) list.push_back(std::move(text));
}

// The candidates as they may be logged: addresses without user names or passwords.
std::string loggable(const std::vector<std::string>& candidates) {
  std::string out = "[";
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (i > 0) out += ", ";
    out += support::text::debug_quote(types::strip_url_credentials(candidates[i]));
  }
  return out + "]";
}

// A missing flag, or one that is not a boolean, counts as plaintext and the block is left alone.
bool is_encrypted(const json& block) {
  if (!block.is_object()) return false;
  auto it = block.find("encrypted");
  return it != block.end() && it->is_boolean() && it->get<bool>();
}

// The pointer refers into the block itself, so it must be read before that member is overwritten.
// Callers copy the text out first.
const json* text_member(const json& block, const char* key) {
  auto it = block.find(key);
  return it != block.end() && it->is_string() ? &*it : nullptr;
}

// Rewrites the blocks in place and puts each one in exactly one count. Three blocks, one
// plaintext, one opened and one whose code fails, log decrypted=1 failed=1 skipped=1.
void decrypt_all(json& blocks, const services::storage::encryption::Key& key, const std::string& origin) {
  int decrypted = 0;
  int failed = 0;
  int skipped = 0;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    json& block = blocks[i];
    if (!is_encrypted(block)) {
      ++skipped;
      continue;
    }
    // A snippet that fails does not stop the code from being tried, but it is remembered so that
    // the block keeps its encrypted flag.
    bool snippet_ok = true;
    if (const json* snippet = text_member(block, "contentSnippet")) {
      auto plain = EncryptionService::decrypt_content(snippet->get<std::string>(), key);
      if (plain.ok()) {
        block["contentSnippet"] = *plain;
      } else {
        spdlog::warn("get-blocks: snippet decrypt failed for block {}: {}", i, plain.error().message());
        snippet_ok = false;
      }
    }
    if (const json* code = text_member(block, "codeContent")) {
      auto plain = EncryptionService::decrypt_content(code->get<std::string>(), key);
      if (!plain.ok()) {
        spdlog::warn("get-blocks: code decrypt failed for block {}: {}", i, plain.error().message());
        ++failed;
        // Leaves before the flag is touched and before the count below, so a block whose snippet
        // failed as well is counted once.
        continue;
      }
      block["codeContent"] = *plain;
    }
    // The flag is cleared only when every text the block has was opened. A missing text is no
    // failure.
    if (snippet_ok) {
      block["encrypted"] = false;
      ++decrypted;
    } else {
      ++failed;
    }
  }
  spdlog::info("get-blocks: working_origin={} decrypted={} failed={} skipped(plaintext)={}",
               types::strip_url_credentials(origin), decrypted, failed, skipped);
}

}  // namespace

// Fetches the blocks and tries to open them. Only a bad id or a failed fetch is an error; when no
// key can be found, the blocks go out as they came, still marked encrypted.
Result<json> get_intent_blocks(state::QuorrelState& s, const IpcMessage&, const GetIntentBlocksRequest& r) {
  spdlog::info("Handling intent:get-blocks request");
  auto segment = types::path_segment(r.intent_id);
  if (!segment.ok()) return segment.error();
  auto got = cloud_call(*s.api, "GET",
                        fmt::format("/intents/{}/code-blocks?origin={}", *segment,
                                    support::text::percent_encode_query_value(r.repo_origin)));
  if (!got.ok()) return got.error();

  json blocks = json::array();
  if (got->is_object()) {
    if (auto it = got->find("blocks"); it != got->end()) blocks = *it;
  }

  // A lambda so that each early return abandons just the decryption and the reply is still built
  // after it.
  auto decrypt = [&]() {
    auto project = s.repo->get_project_by_origin_sync(r.repo_origin);
    if (!project) {
      spdlog::warn("get-blocks: no project found for origin {}", loggable_origin(r.repo_origin));
      return;
    }
    const std::string root = services::repo::path_text(project->root);
    auto repo = services::git::git2_repository::Git2Repository::open(root);
    if (!repo.ok()) {
      spdlog::warn("get-blocks: cannot open repo at {}: {}", root, repo.error().message());
      return;
    }
    auto initial = s.repo->initial_commit(project->id);
    if (!initial.ok()) {
      spdlog::warn("get-blocks: cannot get initial commit: {}", initial.error().message());
      return;
    }
    // The key depends on the exact spelling of the origin as well as on the initial commit, so the
    // spellings under which the blocks may have been encrypted are gathered here. The request's
    // own comes first, then the configured remote.
    std::vector<std::string> candidates;
    add_candidate(candidates, r.repo_origin);
    if (auto remote = repo->get_raw_remote_url("origin"); remote.ok()) {
      add_candidate(candidates, *remote);
      if (remote->ends_with(".git")) add_candidate(candidates, remote->substr(0, remote->size() - 4));
    }
    if (auto colon = r.repo_origin.find(':'); colon != std::string::npos) {
      const std::string host = r.repo_origin.substr(0, colon);
      const std::string path = r.repo_origin.substr(colon + 1);
      add_candidate(candidates, "git@" + r.repo_origin + ".git");
      add_candidate(candidates, fmt::format("https://{}/{}.git", host, path));
      add_candidate(candidates, fmt::format("https://{}/{}", host, path));
    }
    spdlog::info("get-blocks: trying {} candidate origin formats for decryption", candidates.size());

    const json* probe = nullptr;
    if (blocks.is_array()) {
      spdlog::info("get-blocks: processing {} blocks", blocks.size());
      if (!blocks.empty() && blocks[0].is_object()) {
        std::vector<std::string> keys;
        for (const auto& [k, v] : blocks[0].items()) keys.push_back(k);
        std::string listed = "[";
        for (std::size_t i = 0; i < keys.size(); ++i) {
          listed += (i ? ", " : "") + support::text::debug_quote(keys[i]);
        }
        spdlog::info("get-blocks: first block keys: {}]", listed);
      }
      // The first encrypted block alone decides which key fits; the search stops there even if
      // that block has no snippet.
      for (const auto& block : blocks) {
        if (is_encrypted(block)) {
          probe = text_member(block, "contentSnippet");
          break;
        }
      }
    }
    if (probe != nullptr) {
      // Copied because the probe points into the blocks, which decrypt_all rewrites.
      const std::string probe_text = probe->get<std::string>();
      // Keys kept from earlier requests first, then derived ones; only the key of the spelling
      // that opens the blocks is kept (and stored only when that spelling has no credentials).
      for (const bool kept_only : {true, false}) {
        for (const auto& candidate : candidates) {
          const auto key = EncryptionService::trial_repository_key(*initial, candidate, kept_only);
          // Opening the probe is the test of a key: a candidate that yields no key or cannot open
          // the snippet is passed over without a log line.
          if (!key || !EncryptionService::decrypt_content(probe_text, *key).ok()) continue;
          EncryptionService::keep_repository_key(*initial, candidate, *key);
          spdlog::info("get-blocks: decryption key works with origin={}",
                       types::strip_url_credentials(candidate));
          decrypt_all(blocks, *key, candidate);
          return;
        }
      }
    }
    spdlog::warn(
        "get-blocks: NO candidate origin format decrypted successfully (initial_sha={}). Tried: {}",
        initial->substr(0, 8), loggable(candidates));
  };
  decrypt();

  // Taken before the blocks are moved into the reply, since a moved-from value no longer has its
  // size.
  const std::size_t count = blocks.is_array() ? blocks.size() : 0;
  return json{{"blocks", std::move(blocks)},
                      {"count", count},
                      {"intentId", r.intent_id},
                      {"success", true}};
}

}  // namespace quorrel::handlers::intent
