// Telemetry records posted to the cloud through a bounded queue and one sender task.
#include "quorrel/services/telemetry.hpp"

#include <exception>
#include <utility>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "quorrel/runtime.hpp"
#include "quorrel/services/api/api_service.hpp"
#include "support/json.hpp"

namespace quorrel::services::telemetry {

using nlohmann::json;

// Builds JSON usage records from request data and sends them to the cloud from one background
// task. record() and acted_on() tag a record with its session and turn and hand it to forward(),
// which queues it with the current sign-in generation. run_sender() takes the entries out oldest
// first, and post() sends each one without holding the lock. The queue and its flags share mu_,
// and the destructor waits until sender_running_ is false because the task works on this object
// through a bare pointer.
struct TelemetryService::Pending {
  std::string path;
  json record;
  std::uint64_t sign_in = 0;  // ApiService::session_generation when it was made
};

namespace {

using support::json::member;

using support::json::text_member_or;

// Always a floating-point value, so 12 goes out as 12.0.
double number_or_zero(const json& data, const char* key) {
  // A missing key or a value of another type, such as the text "12", gives 0.0.
  const json* v = member(data, key);
  return v != nullptr && v->is_number() ? v->get<double>() : 0.0;
}

// Without a string under the key the record gets no such key at all, not a null.
void copy_text_if_present(const json& data, const char* key, json& record) {
  const json* v = member(data, key);
  if (v != nullptr && v->is_string()) record[key] = *v;
}

}  // namespace

std::string resolve_session_id(const json& data) {
  if (const json* session = member(data, "sessionId");
      session != nullptr && session->is_string() && !session->get_ref<const std::string&>().empty()) {
    return session->get<std::string>();
  }
  return text_member_or(data, "_agentId");
}

// A capacity of 0 is raised to 1, since forward() refuses a record once size() >= capacity_, which
// 0 would make true from the start.
TelemetryService::TelemetryService(std::shared_ptr<api::ApiService> api, runtime::Runtime& runtime,
                                   std::size_t queue_capacity)
    : api_(std::move(api)), capacity_(queue_capacity == 0 ? 1 : queue_capacity) {
  // Set before the spawn: a task that ends quickly clears the flag itself, and setting it
  // afterwards would leave the destructor waiting for good.
  sender_running_ = true;
  try {
    const auto task = runtime.spawn("telemetry_sender", [this](std::stop_token stop) { run_sender(stop); });
    // A run time already stopped never runs the sender.
    if (task.is_finished()) {
      std::lock_guard lock(mu_);
      sender_running_ = false;
    }
  } catch (const std::exception& e) {
    // Without a sender every record is dropped at forward(); the requests still succeed.
    std::lock_guard lock(mu_);
    sender_running_ = false;
    spdlog::error("telemetry sender could not be started: {}", e.what());
  }
}

TelemetryService::~TelemetryService() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  queue_.clear();
  cv_.notify_all();
  sender_ended_.wait(lock, [this] { return !sender_running_; });
}

void TelemetryService::record(const json& data) {
  const std::string session = resolve_session_id(data);
  const auto turn = turns_.current_turn_id(session);

  json out = json::object();
  out["type"] = text_member_or(data, "type");
  out["tokensEst"] = json(number_or_zero(data, "tokensEst"));
  out["itemCount"] = json(number_or_zero(data, "itemCount"));
  out["sessionId"] = session;
  out["repoOriginHash"] = text_member_or(data, "repoOriginHash");
  // An empty turn id is left out just like a missing one.
  if (turn && !turn->empty()) out["turnId"] = *turn;
  if (const json* ids = member(data, "decisionIds"); ids != nullptr && ids->is_array()) out["decisionIds"] = *ids;
  copy_text_if_present(data, "ts", out);
  forward(CONTEXT_INJECTED_PATH, std::move(out));
}

void TelemetryService::acted_on(const json& data) {
  const std::string session = resolve_session_id(data);
  const auto turn = turns_.current_turn_id_if_open(session);

  json out = json::object();
  out["type"] = text_member_or(data, "type");
  out["sessionId"] = session;
  out["repoOriginHash"] = text_member_or(data, "repoOriginHash");
  if (turn && !turn->empty()) out["turnId"] = *turn;
  copy_text_if_present(data, "refId", out);
  copy_text_if_present(data, "ts", out);
  forward(ACTED_ON_PATH, std::move(out));
}

void TelemetryService::forward(std::string path, json record) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    if (!sender_running_) {
      spdlog::warn("telemetry record for {} dropped: no sender is running", path);
      return;
    }
    // The newcomer is refused and the older entries stay. With 256 waiting, the 257th record is
    // dropped with a warning and the 258th silently; the flag falls only when a record meets an
    // empty queue.
    if (queue_.size() >= capacity_) {
      // One warning per burst: a flood of records must not become a flood of log lines.
      if (!overflowing_) {
        spdlog::warn("telemetry queue full ({} records); dropping new records until it drains", capacity_);
        overflowing_ = true;
      }
      return;
    }
    if (queue_.empty()) overflowing_ = false;
    // The generation is taken now, not at sending, so a record that waits through a change of user
    // stays tied to the earlier sign-in.
    queue_.push_back(Pending{std::move(path), std::move(record), api_ ? api_->working_generation() : 0});
  }
  cv_.notify_one();
}

void TelemetryService::run_sender(const std::stop_token& stop) {
  std::unique_lock lock(mu_);
  for (;;) {
    // A stop request ends the wait even with an empty queue, so the test below must come before
    // front().
    cv_.wait(lock, stop, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_ || stop.stop_requested()) break;
    const Pending next = std::move(queue_.front());
    queue_.pop_front();
    // The entry is already out of the queue, so clear() cannot reach it, and forward() need not
    // wait for the network.
    lock.unlock();
    post(next);
    lock.lock();
  }
  // The last touch of this object: its destructor may go on as soon as the lock is free.
  sender_running_ = false;
  sender_ended_.notify_all();
}

// Exceptions are caught here because one that escaped would skip the end of run_sender(), where
// sender_running_ is cleared.
void TelemetryService::post(const Pending& pending) const {
  if (!api_) {
    spdlog::warn("telemetry forward to {} failed (non-fatal): no cloud client", pending.path);
    return;
  }
  try {
    // Under the token of the user it was recorded for, or not at all.
    const api::SignInBinding bound(*api_, pending.sign_in);
    auto reply = api_->make_authenticated_request("POST", pending.path, pending.record);
    if (reply.ok()) {
      spdlog::debug("telemetry forwarded to {}", pending.path);
    } else {
      spdlog::warn("telemetry forward to {} failed (non-fatal): {}", pending.path, reply.error().message());
    }
  } catch (const std::exception& e) {
    spdlog::warn("telemetry forward to {} failed (non-fatal): {}", pending.path, e.what());
  } catch (...) {
    spdlog::warn("telemetry forward to {} failed (non-fatal): unknown error", pending.path);
  }
}

void TelemetryService::clear() {
  std::lock_guard lock(mu_);
  queue_.clear();
  overflowing_ = false;
}

// An entry being posted is no longer counted.
std::size_t TelemetryService::size() {
  std::lock_guard lock(mu_);
  return queue_.size();
}

}  // namespace quorrel::services::telemetry
