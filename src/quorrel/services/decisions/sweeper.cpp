// Periodic sweep of decision buckets: stale notices and auto-finalising quiet ones.
#include "quorrel/services/decisions/sweeper.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "quorrel/services/intents/cloud.hpp"
#include "quorrel/runtime.hpp"
#include "quorrel/services/api/api_service.hpp"
#include "quorrel/services/decisions/conflict_detector.hpp"
#include "quorrel/services/decisions/distiller.hpp"
#include "quorrel/services/decisions/ephemeral_store.hpp"
#include "quorrel/services/git/repo_mutex.hpp"
#include "quorrel/services/intents/intent_types.hpp"
#include "quorrel/services/agents/orchestration_broadcast.hpp"
#include "support/json.hpp"
#include "support/number.hpp"
#include "support/text.hpp"

namespace quorrel::services::decisions::sweeper {

using nlohmann::json;

namespace {

// A background loop wakes after each interval, snapshots the captured decision buckets and sorts
// them by quiet time: past the stale threshold a notice is broadcast, past the finalize threshold
// the bucket is drained, distilled, checked for conflicts and uploaded. Draining empties the
// bucket first, so an exit that has not uploaded must put the decisions back, except when
// distilling yields nothing. The interval is read from the environment once, when the loop is
// spawned, while both thresholds are read again on every tick that finds buckets. The clocks, the
// sleep and the conflict channel are optional dependencies.
std::optional<std::string_view> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

using support::json::text_member_or;

}  // namespace

// Unset or unreadable text gives the default silently, while a number below the minimum gives it
// with a warning. For example 999 falls back to 1,800,000 ms and 1000 is taken as it is.
Millis parse_interval(std::optional<std::string_view> value) {
  if (!value) return DEFAULT_INTERVAL;
  const auto read = support::number::parse_unsigned(*value);
  if (!read) return DEFAULT_INTERVAL;
  const std::uint64_t ms = *read;
  if (ms < static_cast<std::uint64_t>(MIN_INTERVAL.count())) {
    spdlog::warn("SWEEPER: VELK_SWEEPER_INTERVAL_MS={} is under {}ms — using the default", ms,
                 MIN_INTERVAL.count());
    return DEFAULT_INTERVAL;
  }
  // Longer than the steady clock can count is as good as never.
  const auto cap = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1'000'000);
  // The cap is the int64 maximum divided by 1,000,000, the number of nanoseconds in a millisecond,
  // so a wait of this length still fits a 64-bit nanosecond count.
  return Millis(static_cast<std::int64_t>(std::min(ms, cap)));
}

// The text goes through strtod, whose grammar is wider than wanted, so the checks before and after
// it narrow what is accepted. "0.5" becomes 1,800,000 ms. "0" is valid and gives a zero threshold,
// which a bucket of any age from zero up meets.
Millis parse_hours(std::optional<std::string_view> value, Millis fallback, std::string_view variable) {
  if (!value || value->empty()) return fallback;
  const std::string text(*value);
  // strtod skips leading white space, so the first character is checked here to refuse text such
  // as " 4".
  const char first = text.front();
  if (!(first == '+' || first == '-' || first == '.' || (first >= '0' && first <= '9') || first == 'i' ||
        first == 'I' || first == 'n' || first == 'N')) {
    return fallback;
  }
  // strtod also reads hexadecimal, so without this "0x10" would count as 16 hours.
  if (text.find_first_of("xX") != std::string::npos) return fallback;
  errno = 0;
  char* end = nullptr;
  const double hours = std::strtod(text.c_str(), &end);
  // The whole text must be consumed: for "4h" strtod stops at the "h" and the fallback is used.
  if (end != text.c_str() + text.size()) return fallback;
  const double ms = std::trunc(hours * 3'600'000.0);
  // "inf" and "nan" pass the first-character check and are refused here, before the cast to an
  // integer, which is undefined for values that do not fit.
  if (!std::isfinite(ms) || ms < 0 || ms > static_cast<double>(std::numeric_limits<std::int64_t>::max() / 1'000'000)) {
    spdlog::warn("SWEEPER: {}={} is not a usable number of hours — using the default", variable, text);
    return fallback;
  }
  return Millis(static_cast<std::int64_t>(ms));
}

Millis read_interval() { return parse_interval(env("VELK_SWEEPER_INTERVAL_MS")); }
Millis read_stale_threshold() {
  return parse_hours(env("VELK_SWEEPER_STALE_HOURS"), DEFAULT_STALE_AFTER, "VELK_SWEEPER_STALE_HOURS");
}
Millis read_finalize_threshold() {
  return parse_hours(env("VELK_SWEEPER_FINALIZE_HOURS"), DEFAULT_FINALIZE_AFTER, "VELK_SWEEPER_FINALIZE_HOURS");
}

// Whole seconds print without a fraction. Otherwise the remainder is padded to three digits before
// trailing zeros are cut, so 1050 ms gives "050", then "05", and prints as "1.05s"; without the
// padding it would read "1.5s".
std::string format_interval(Millis interval) {
  const auto ms = interval.count();
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  std::string fraction = fmt::format("{:03}", ms % 1000);
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  return fmt::format("{}.{}s", ms / 1000, fraction);
}

SweeperService::SweeperService(SweeperDeps deps) : deps_(std::move(deps)) {}

std::chrono::steady_clock::time_point SweeperService::now() const {
  return deps_.now ? deps_.now() : std::chrono::steady_clock::now();
}

// The closure holds its own shared_ptr, so the service lives at least as long as the task's
// closure, even if the caller lets go of it.
runtime::TaskHandle SweeperService::spawn(const std::shared_ptr<SweeperService>& self, runtime::Runtime& rt) {
  const Millis interval = read_interval();
  return rt.spawn("global_sweeper", [self, interval](std::stop_token stop) { self->run_loop(stop, interval); });
}

void SweeperService::run_loop(const std::stop_token& stop, Millis interval) {
  spdlog::info("SWEEPER: started (interval: {})", format_interval(interval));
  const auto sleep = deps_.sleep ? deps_.sleep
                                 : [](const std::stop_token& s, Millis d) { return runtime::sleep_for(s, d); };
  // Sleeping comes first, so the first sweep runs one full interval after the start.
  while (sleep(stop, interval)) {
    // A stop may arrive just as the wait completes, and this keeps it from starting another sweep.
    if (stop.stop_requested()) return;
    tick();
  }
}

void SweeperService::tick() {
  const auto snapshots = deps_.ephemeral->snapshot();
  if (snapshots.empty()) return;
  // One reading taken after the snapshot serves all buckets, so the time spent finalising one does
  // not add to the age of the next.
  const auto at = now();
  const Millis stale_after = read_stale_threshold();
  const Millis finalize_after = read_finalize_threshold();
  spdlog::info("SWEEPER: tick — {} buckets in store; stale_after={}m finalize_after={}m", snapshots.size(),
               stale_after.count() / 60'000, finalize_after.count() / 60'000);
  for (const auto& s : snapshots) {
    const auto age = std::chrono::duration_cast<Millis>(at - s.last_activity);
    // The longer threshold is tested first because an old bucket meets both: with the defaults, 25
    // hours finalises, 5 hours only marks stale, and 3 hours does nothing.
    if (age >= finalize_after) {
      auto_finalize(s.intent_id, s.origin);
    } else if (age >= stale_after) {
      mark_stale(s.intent_id, s.origin, age, s.decision_count);
    }
  }
}

void SweeperService::mark_stale(const std::string& intent_id, const std::string& origin, Millis age,
                                std::size_t count) {
  json event{{"type", "orchestration:bucket-stale"},
             {"intentId", intent_id},
             {"repoOrigin", origin},
             {"ageMinutes", static_cast<std::int64_t>(age.count() / 60'000)},
             {"decisionCount", count}};
  // The debounce key carries the intent id, so notices for different intents do not share one key.
  deps_.orchestration->send_debounced("bucket-stale:" + intent_id, std::move(event));
}

void SweeperService::broadcast_auto_finalized(const std::string& intent_id, const std::string& origin,
                                              std::size_t count) {
  json event{{"type", "orchestration:sweeper-auto-finalized"},
             {"intentId", intent_id},
             {"repoOrigin", origin},
             {"decisionCount", count}};
  deps_.orchestration->send_debounced("sweeper-auto-finalized:" + intent_id, std::move(event));
}

// Finalises one bucket under its repository's lock, which is held until return and so spans the
// network calls and any put-back. A failed step ends this run only, leaving the intent for a later
// sweep.
void SweeperService::auto_finalize(const std::string& intent_id, const std::string& origin) {
  auto guard = deps_.repo_locks->acquire(origin);
  auto drained = deps_.ephemeral->drain_for_intent(intent_id);
  // The snapshot was taken without this lock, so the bucket may have been emptied since then.
  if (!drained) {
    spdlog::info("SWEEPER: intent={} bucket disappeared between snapshot and drain — skipping", intent_id);
    return;
  }
  // The decisions go out only for the sign-in they were captured under: after a sign-out or a
  // change of user every call below is refused, and nothing is put back.
  const api::SignInBinding bound(*deps_.api, drained->owner);
  // Restores the raw decisions as drained, not the distilled ones, and under the owner they were
  // captured for. When the store refuses that owner they are lost, which is only logged.
  const auto put_back = [&] {
    if (!deps_.ephemeral->append_for_owner(drained->owner, intent_id, origin, drained->decisions)) {
      spdlog::info("SWEEPER: intent={} was captured for a sign-in that has ended — its decisions are dropped",
                   intent_id);
    }
  };

  auto segment = intents::intent_types::path_segment(intent_id);
  // An id that cannot form a path segment becomes a failed fetch, so both cases share the put-back
  // below.
  auto fetched = segment.ok()
                     ? deps_.api->make_authenticated_request(
                           "GET", fmt::format("/intents/{}?origin={}", *segment,
                                              support::text::percent_encode_query_value(origin)))
                     : support::Result<json>(segment.error());
  if (!fetched.ok()) {
    spdlog::warn("SWEEPER: intent={} fetch failed — re-populating bucket and skipping", intent_id);
    put_back();
    return;
  }
  json record = *fetched;
  // The reply may be the intent itself or an object wrapping it under "intent".
  if (record.is_object()) {
    if (auto it = record.find("intent"); it != record.end()) record = *it;
  }
  // Anything other than an object is treated as an empty record, so the defaults below apply:
  // active status, empty title and description, type "feature".
  if (!record.is_object()) record = json::object();
  const std::string status = text_member_or(record, "status", "active");
  if (status != "active") {
    spdlog::info("SWEEPER: intent={} no longer active (status={}) — re-populating bucket and skipping", intent_id,
                 status);
    put_back();
    return;
  }
  decisions::distiller::IntentSummary summary{intent_id, text_member_or(record, "title", ""), text_member_or(record, "description", ""),
                                   text_member_or(record, "templateType", "feature")};

  auto proposed = deps_.distiller->distill(*drained, summary, {});
  if (!proposed.ok()) {
    spdlog::warn("SWEEPER: distillation failed for intent={}: {} — re-populating bucket", intent_id,
                 proposed.error().message());
    put_back();
    return;
  }
  // An empty proposal counts as finished: nothing is uploaded or put back, and the event reports a
  // count of 0.
  if (proposed->empty()) {
    broadcast_auto_finalized(intent_id, origin, 0);
    return;
  }

  auto conflicts = deps_.detector->detect(origin, *proposed, intent_id);
  if (!conflicts.ok()) {
    spdlog::warn("SWEEPER: /check-conflicts failed for intent={}: {} — re-populating bucket", intent_id,
                 conflicts.error().message());
    put_back();
    return;
  }
  // Conflicts stop the upload even though the check itself succeeded. The decisions return to the
  // bucket before the event goes out, so they are already back when a listener reacts.
  if (!conflicts->empty()) {
    put_back();
    if (deps_.channel) {
      deps_.channel->send(json{{"type", "orchestration:conflicts-detected"},
                               {"intentId", intent_id},
                               {"repoOrigin", origin},
                               {"source", "sweeper"},
                               {"conflicts", decisions::conflict_detector::to_json(*conflicts)}});
    }
    return;
  }

  // The payload needs calendar time, which the steady clock behind the bucket ages cannot give.
  const auto sent_at = deps_.wall ? deps_.wall() : std::chrono::system_clock::now();
  json body = decisions::distiller::build_distilled_sync_payload(origin, intent_id, *proposed, std::nullopt, sent_at);
  intents::cloud::compose_outbound_identity(*deps_.repo, *deps_.workspaces, origin).apply(body);
  auto synced = deps_.api->make_authenticated_request("POST", "/decisions/sync", body);
  if (!synced.ok()) {
    spdlog::warn("SWEEPER: decisions/sync failed for intent={}: {} — re-populating bucket", intent_id,
                 synced.error().message());
    put_back();
    return;
  }
  spdlog::info("SWEEPER: intent={} synced {} distilled decisions (intent left active)", intent_id,
               proposed->size());
  broadcast_auto_finalized(intent_id, origin, proposed->size());
}

}  // namespace quorrel::services::decisions::sweeper
