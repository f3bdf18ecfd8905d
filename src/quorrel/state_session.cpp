// What the engine holds for the signed-in user, and the one road by which a sign-in or a
// sign-out changes hands: end the previous session, empty what was held, save the new one.
#include <exception>
#include <filesystem>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "quorrel/services/agents/orchestration_broadcast.hpp"
#include "quorrel/services/api/api_service.hpp"
#include "quorrel/services/api/pending_sync_queue.hpp"
#include "quorrel/services/claude_code/service.hpp"
#include "quorrel/services/context/context_service.hpp"
#include "quorrel/services/decisions/ephemeral_store.hpp"
#include "quorrel/services/decisions/service.hpp"
#include "quorrel/services/diff/diff_service.hpp"
#include "quorrel/services/extractor.hpp"
#include "quorrel/services/git/git_service.hpp"
#include "quorrel/services/intents/intent.hpp"
#include "quorrel/services/references/label_resolver.hpp"
#include "quorrel/services/references/referenced_entities.hpp"
#include "quorrel/services/repo/repo_service.hpp"
#include "quorrel/services/storage/storage.hpp"
#include "quorrel/services/telemetry.hpp"
#include "quorrel/services/usage.hpp"
#include "quorrel/state.hpp"

namespace quorrel::state {

// ---- the list ------------------------------------------------------------------------------

void UserHolders::add(std::string name, std::function<void()> clear, std::function<std::size_t()> size) {
  std::lock_guard lock(mu_);
  for (auto& h : holders_) {
    if (h.name == name) {
      h = Holder{std::move(name), std::move(clear), std::move(size)};
      return;
    }
  }
  holders_.push_back(Holder{std::move(name), std::move(clear), std::move(size)});
}

void UserHolders::clear_all() const {
  std::vector<Holder> holders;
  {
    std::lock_guard lock(mu_);
    holders = holders_;
  }
  for (const auto& h : holders) {
    try {
      if (h.clear) h.clear();
    } catch (const std::exception& e) {
      spdlog::error("Could not empty {} at the end of a session: {}", h.name, e.what());
    }
  }
}

std::vector<std::string> UserHolders::names() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& h : holders_) out.push_back(h.name);
  return out;
}

std::map<std::string, std::size_t> UserHolders::sizes() const {
  std::vector<Holder> holders;
  {
    std::lock_guard lock(mu_);
    holders = holders_;
  }
  std::map<std::string, std::size_t> out;
  for (const auto& h : holders) {
    if (h.size) out.emplace(h.name, h.size());
  }
  return out;
}

// ---- what the engine holds for the user ------------------------------------------------------

namespace {

// What a project remembers of the signed-in user's exchanges with the cloud: the next user's
// first upload must not be skipped as already sent, nor hear about files the cloud took from
// the last one, and nothing of the project goes out under the next user before that user's own
// graph exchange has given it a cSHA.
bool holds_upload_memory(const services::repo::Project& p) {
  return p.last_diff_hash || p.workspace_fingerprint || p.fingerprint_csha || p.accepted_files ||
         !p.activation_cache.empty() || p.csha || p.initial_sync_at;
}

}  // namespace

void QuorrelState::add_user_holders() {
  auto& list = user_holders_;
  // Shared pointers are copied into the holders: each stays usable as long as the list.
  if (ephemeral) {
    list.add("captured decisions", [s = ephemeral] { s->clear(); }, [s = ephemeral] { return s->size(); });
  }
  if (labels) {
    list.add("intent and decision labels", [s = labels] { s->clear(); }, [s = labels] { return s->size(); });
  }
  if (referenced_entities) {
    list.add("referenced entities", [s = referenced_entities] { s->clear(); },
             [s = referenced_entities] { return s->size(); });
  }
  if (intents) {
    list.add("current-intent pointers", [s = intents] { s->clear_memory(); }, [s = intents] {
      std::size_t n = 0;
      for (const auto& [slot, sessions] : s->snapshot().current_per_session) n += sessions.size();
      return n;
    });
  }
  if (decisions) {
    list.add("decision journals", [s = decisions] { s->clear_all(); }, [s = decisions] { return s->size(); });
  }
  if (pending_sync) {
    list.add("pending cloud writes", [s = pending_sync] { s->clear(); }, [s = pending_sync] { return s->len(); });
  }
  if (context) {
    list.add("context labels", [s = context] { s->clear(); }, [s = context] { return s->size(); });
  }
  if (telemetry) {
    list.add("telemetry queue", [s = telemetry] { s->clear(); }, [s = telemetry] { return s->size(); });
  }
  if (orchestration) {
    list.add("orchestration events", [s = orchestration] { s->clear(); },
             [s = orchestration] { return s->size(); });
  }
  if (extractor) {
    list.add("extractor checkpoints", [t = extractor->table()] { t->clear(); },
             [t = extractor->table()] { return t->size(); });
  }
  list.add("model token usage", [] { services::usage::forget(); }, [] {
    const auto now = services::usage::snapshot();
    return static_cast<std::size_t>(now.input_tokens + now.output_tokens);
  });
  if (repo) {
    list.add(
        "project upload memory",
        [r = repo] {
          for (const auto& p : r->get_projects()) {
            (void)r->update_project(p.id, [](services::repo::Project& q) {
              q.last_diff_hash.reset();
              q.workspace_fingerprint.reset();
              q.fingerprint_csha.reset();
              q.accepted_files.reset();
              q.activation_cache.clear();
              q.csha.reset();
              q.initial_sync_at.reset();
            });
          }
        },
        [r = repo] {
          std::size_t n = 0;
          for (const auto& p : r->get_projects()) n += holds_upload_memory(p) ? 1 : 0;
          return n;
        });
  }
  if (claude_code) {
    // The same road as "stop-session": the agent ends, and its readers send nothing more.
    list.add("agent session", [s = claude_code] { s->stop_session(); },
             [s = claude_code] { return s->get_session() ? std::size_t{1} : std::size_t{0}; });
  }
  if (git) {
    list.add("git command cache", [s = git] { s->clear_cache(); }, [s = git] { return s->cached_outputs(); });
  }
  if (diff) {
    list.add("diff upload times", [s = diff] {
      s->clear_cache();
      // The archives kept of failed uploads hold the last user's changes.
      std::error_code ec;
      for (std::filesystem::directory_iterator it(s->working_folder(), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().native();
        std::error_code removed;
        if (name.starts_with("failed-") && name.ends_with(".zip")) std::filesystem::remove(it->path(), removed);
      }
    });
  }
}

// ---- changes of hands --------------------------------------------------------------------------

services::storage::WipeReport QuorrelState::end_user_session(
    const std::function<services::storage::WipeReport(QuorrelState&)>& wipe) {
  services::storage::WipeReport report;
  if (api) {
    // Whatever ends the session ends a forced sign-out's that is still pending too. The
    // sign-in goes first: a refusal landing after it finds nothing to sign out, and one
    // landing before it raises the flag that is taken here.
    (void)api->end_sign_in();
    if (between_sign_in_steps) between_sign_in_steps();
    (void)api->take_forced_sign_out();
  }
  if (wipe) {
    report = wipe(*this);
  } else if (api) {
    report = api->wipe_all_data();
  }
  clear_all_session_state();
  return report;
}

support::Status QuorrelState::apply_sign_in(services::api::AuthResponse signed_in) {
  if (!api) return support::Error("Quorrel state not initialized");
  // A refresh refused off the turn may sign out the held session while this decides; the
  // sign-in is then held only if nothing changed since, else decided again. A refusal can
  // change it once: after the previous session has ended nothing is held for it to refuse.
  for (;;) {
    std::optional<services::api::AuthResponse> previous = api->held_sign_in();
    const bool forced_out = api->forced_sign_out_pending();
    const bool same_user = previous && !forced_out && previous->user.id == signed_in.user.id;
    if (!same_user) {
      if (previous || forced_out) {
        // A forced sign-out whose end the bridge has not handled yet is ended here, before the
        // new sign-in is saved: ending it later would wipe the new user's store.
        spdlog::info("Another user signed in over {} — ending the previous session first",
                     previous ? previous->user.email : std::string("a forced sign-out"));
        const auto report = end_user_session();
        spdlog::info("Previous session wiped: removed {} entries, failed {} entries", report.removed.size(),
                     report.failed.size());
        // Its data is gone: a sign-in that cannot be saved leaves nobody signed in.
        previous.reset();
      } else {
        clear_all_session_state();
      }
    }
    if (between_sign_in_steps) between_sign_in_steps();
    std::optional<std::string> held_refresh;
    if (previous) held_refresh = previous->tokens.refresh.token;
    if (api->set_auth_if_held(held_refresh, signed_in)) return api->save_sign_in_or_restore(std::move(previous));
    spdlog::info("The held sign-in changed while another was being taken over; deciding again");
  }
}

services::api::EndedSession QuorrelState::sign_out() {
  services::api::EndedSession out;
  if (api) out.tokens = api->end_sign_in();
  spdlog::info("Logout successful \u2014 wiping ~/.velk-code and clearing caches");
  out.report = end_user_session();
  return out;
}

}  // namespace quorrel::state
