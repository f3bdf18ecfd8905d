// Monthly token counters per model family: store, cost, month roll-over and update events.
#include "quorrel/services/usage.hpp"

#include <ctime>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "quorrel/services/storage/storage.hpp"
#include "support/lowercase.hpp"

namespace quorrel::services::usage {

using nlohmann::json;

namespace {

// Counts tokens per model family for one month in memory, prices them and mirrors them into the
// settings store. Counters::init() loads the month and binds the store; after that each record()
// starts a new month if needed, adds the tokens, takes a snapshot and persists, all under mu_,
// then sends the event with no lock held. The free functions at the end act on one Counters object
// shared by the process.
constexpr const char* kStoreKey = "llmUsage";

// Counts never wrap: a sum past the range stays at the largest value.
std::uint64_t add(std::uint64_t a, std::uint64_t b) {
  // The room left is compared before adding, because a wrapped sum could not be told from a small
  // one. With a two below the maximum and b = 5, 5 > 2 gives the maximum.
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

std::uint64_t counter(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return 0;
  // Tested first because is_number_integer() is true for unsigned values too, and a count above
  // the signed range would then be read as a negative one.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer()) {
    const auto v = it->get<std::int64_t>();
    return v >= 0 ? static_cast<std::uint64_t>(v) : 0;
  }
  return 0;
}

// The keys must match those load_month() reads. Totals and cost are not stored, as
// UsageSnapshot::of() derives them.
json stored_record(const MonthUsage& u) {
  return json{{"month", u.month},
              {"haikuInput", u.haiku_input},
              {"haikuOutput", u.haiku_output},
              {"sonnetInput", u.sonnet_input},
              {"sonnetOutput", u.sonnet_output},
              {"opusInput", u.opus_input},
              {"opusOutput", u.opus_output}};
}

}  // namespace

// ---- snapshot ------------------------------------------------------------------------------

UsageSnapshot UsageSnapshot::of(const MonthUsage& u) {
  UsageSnapshot s;
  s.month = u.month;
  // The same six counters are summed in two ways. Haiku 10 in and 20 out, sonnet 1 and 2, opus 3
  // and 4 give input 14 and output 26, or 30, 3 and 7 by family.
  s.input_tokens = add(add(u.haiku_input, u.sonnet_input), u.opus_input);
  s.output_tokens = add(add(u.haiku_output, u.sonnet_output), u.opus_output);
  s.haiku_tokens = add(u.haiku_input, u.haiku_output);
  s.sonnet_tokens = add(u.sonnet_input, u.sonnet_output);
  s.opus_tokens = add(u.opus_input, u.opus_output);
  // The qualifier is needed: inside the struct, plain cost_usd names the data member.
  s.cost_usd = usage::cost_usd(u);
  return s;
}

json UsageSnapshot::to_json() const { return json(to_ordered_json()); }

nlohmann::ordered_json UsageSnapshot::to_ordered_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["month"] = month;
  out["inputTokens"] = input_tokens;
  out["outputTokens"] = output_tokens;
  out["haikuTokens"] = haiku_tokens;
  out["sonnetTokens"] = sonnet_tokens;
  out["opusTokens"] = opus_tokens;
  out["costUSD"] = cost_usd;
  return out;
}

ModelFamily model_family(std::string_view model) {
  const std::string lower = support::text::to_lower_ascii(model);
  // The order decides for an id with both words: "Haiku-OPUS" is opus. An empty id ends up as
  // sonnet.
  if (lower.find("opus") != std::string::npos) return ModelFamily::opus;
  if (lower.find("haiku") != std::string::npos) return ModelFamily::haiku;
  return ModelFamily::sonnet;
}

double cost_usd(const MonthUsage& u) {
  // Converting before multiplying keeps large counts from overflowing as integers. Counts above
  // 2^53 may be rounded.
  const auto d = [](std::uint64_t v) { return static_cast<double>(v); };
  const double haiku = (d(u.haiku_input) * 0.8 + d(u.haiku_output) * 4) / 1'000'000;
  // One million input and 200,000 output tokens cost (3,000,000 + 3,000,000) / 1,000,000 = 6
  // dollars.
  const double sonnet = (d(u.sonnet_input) * 3 + d(u.sonnet_output) * 15) / 1'000'000;
  const double opus = (d(u.opus_input) * 15 + d(u.opus_output) * 75) / 1'000'000;
  // Floating-point sums depend on their grouping, so adding in another order may change the last
  // digits.
  return sonnet + (haiku + opus);
}

// ---- clock -------------------------------------------------------------------------------

std::string month_of(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // Fills a local struct, so threads share no buffer, and uses UTC: the last hour of a UTC
  // December is still December where local clocks show January.
  gmtime_r(&secs, &tm);
  char text[32] = {};
  std::strftime(text, sizeof(text), "%Y-%m", &tm);
  return text;
}

// ---- store side --------------------------------------------------------------------------

MonthUsage load_month(const storage::StorageCache& storage, const std::string& month) {
  return storage.read([&](const json& root) {
    MonthUsage u;
    u.month = month;
    if (!root.is_object()) return u;
    auto it = root.find(kStoreKey);
    if (it == root.end() || !it->is_object()) return u;
    const json& stored = *it;
    auto m = stored.find("month");
    // The type test must precede get_ref(), which throws for a value that is no string. An older
    // month stays in the store until the next persist().
    if (m == stored.end() || !m->is_string() || m->get_ref<const std::string&>() != month) return u;
    u.haiku_input = counter(stored, "haikuInput");
    u.haiku_output = counter(stored, "haikuOutput");
    u.sonnet_input = counter(stored, "sonnetInput");
    u.sonnet_output = counter(stored, "sonnetOutput");
    u.opus_input = counter(stored, "opusInput");
    u.opus_output = counter(stored, "opusOutput");
    return u;
  });
}

support::Status persist(storage::StorageCache& storage, const MonthUsage& usage) {
  return storage.write([&](json& root) {
    // Only a root that is no object is replaced whole; otherwise the other settings keep their
    // places beside this key.
    if (!root.is_object()) root = json::object();
    root[kStoreKey] = stored_record(usage);
  });
}

// ---- counters ----------------------------------------------------------------------------

Counters::Counters(Clock clock) : clock_(std::move(clock)) {}

// Takes no lock, so init(), record() and forget() can call it while holding mu_.
std::string Counters::current_month() const { return month_of(clock_()); }

void Counters::set_app(AppEmitter emit) {
  // An empty emitter is ignored, so it cannot take the place of the first real one.
  if (!emit) return;
  std::lock_guard lock(app_mu_);
  if (!emit_) emit_ = std::move(emit);
}

void Counters::init(std::shared_ptr<storage::StorageCache> storage) {
  if (!storage) return;
  std::lock_guard lock(mu_);
  // Bound once for the engine's life; only a store that is gone may be replaced.
  if (set_ && !storage_.expired()) return;
  // Loaded before binding, so an exception from the read leaves the earlier state as it was.
  usage_ = load_month(*storage, current_month());
  storage_ = storage;
  set_ = true;
}

void Counters::record(std::string_view model, std::uint64_t input_tokens, std::uint64_t output_tokens) {
  if (input_tokens == 0 && output_tokens == 0) return;

  std::optional<UsageSnapshot> changed;
  {
    std::lock_guard lock(mu_);
    if (!set_) return;

    MonthUsage& u = usage_;
    const std::string month = current_month();
    // With 900 tokens counted in January, a first call of 50 in February leaves 50, and the
    // persist below overwrites January's record. A clock set back to another month starts from
    // zero too.
    if (u.month != month) u = MonthUsage{month};

    switch (model_family(model)) {
      case ModelFamily::opus:
        u.opus_input = add(u.opus_input, input_tokens);
        u.opus_output = add(u.opus_output, output_tokens);
        break;
      case ModelFamily::haiku:
        u.haiku_input = add(u.haiku_input, input_tokens);
        u.haiku_output = add(u.haiku_output, output_tokens);
        break;
      case ModelFamily::sonnet:
        u.sonnet_input = add(u.sonnet_input, input_tokens);
        u.sonnet_output = add(u.sonnet_output, output_tokens);
        break;
    }
    changed = UsageSnapshot::of(u);

    // Lock order: the counters first, the store second.
    if (auto storage = storage_.lock()) {
      // A failed write keeps the counts in memory, and the next successful one stores them in
      // full. With the store gone, counting and events go on.
      if (auto s = persist(*storage, u); !s.ok()) {
        spdlog::warn("usage: failed to persist llmUsage to storage: {}", s.error().message());
      }
    }
  }

  // The emitter is copied out and called with neither mutex held, so a handler may call snapshot()
  // or set_app() without a deadlock.
  AppEmitter emit;
  {
    std::lock_guard lock(app_mu_);
    emit = emit_;
  }
  if (!emit) return;
  try {
    emit("usage:update", json(changed->to_ordered_json()));
  } catch (const std::exception& e) {
    spdlog::debug("usage: could not send usage:update: {}", e.what());
  } catch (...) {
  }
}

UsageSnapshot Counters::snapshot() const {
  {
    std::lock_guard lock(mu_);
    // After a month has turned, this still shows the old month until record() is next called with
    // tokens.
    if (set_) return UsageSnapshot::of(usage_);
  }
  return UsageSnapshot::of(MonthUsage{current_month()});
}

void Counters::forget() {
  std::lock_guard lock(mu_);
  // The store binding stays, so a later record() writes the fresh counts to that store if it is
  // still alive.
  usage_ = MonthUsage{current_month()};
}

// ---- the process's counters --------------------------------------------------------------

Counters& counters() {
  // Built on first use, which the language makes safe when several threads arrive at once.
  static Counters process_counters;
  return process_counters;
}

std::string current_month() { return counters().current_month(); }
void set_app(AppEmitter emit) { counters().set_app(std::move(emit)); }
void init(std::shared_ptr<storage::StorageCache> storage) { counters().init(std::move(storage)); }
void record(std::string_view model, std::uint64_t input_tokens, std::uint64_t output_tokens) {
  counters().record(model, input_tokens, output_tokens);
}
UsageSnapshot snapshot() { return counters().snapshot(); }
void forget() { counters().forget(); }

}  // namespace quorrel::services::usage
