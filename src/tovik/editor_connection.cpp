// Editor connections: their message loop, and lines written to an editor by its `quv`.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "support/caller.hpp"
#include "support/console.hpp"
#include "support/json.hpp"
#include "support/workers.hpp"
#include "tovik/ipc_lines.hpp"
#include "tovik/ipc_server.hpp"

namespace tovik::ipc_server {

using nlohmann::json;
using support::Error;
using support::make_error;
using support::Status;
using support::console::err_line;
using support::json::member;
using support::json::text_member_or;
using lines::value_or_null;
using lines::release_if_large;
using lines::strip_cr;
using lines::parse_failure;
using lines::invalid_json_text;
using lines::parse_line;
using lines::with_msg_id;
using lines::refusal_text;
using lines::is_refused;

namespace {

constexpr const char* kMissingQuv = "Message missing 'quv' field";

json editor_error_reply(const json& msg, const std::string& domain, const std::string& quv,
                        const std::string& error) {
  return json{{"_msgId", value_or_null(msg, "_msgId")},
              {"action", value_or_null(msg, "action")},
              {"data", {{"error", error}}},
              {"domain", domain},
              {"quv", quv}};
}

bool is_ping(const json& msg) {
  const json* d = member(msg, "domain");
  const json* a = member(msg, "action");
  return d != nullptr && a != nullptr && *d == "system" && *a == "ping";
}

// Requests that need no peer and read only what their own domain's requests change: they are
// answered beside the connection's earlier requests of other domains, so an editor that asks
// who is signed in is not kept waiting behind a cloud that does not answer.
bool answers_beside(const json& msg) {
  const json* d = member(msg, "domain");
  const json* a = member(msg, "action");
  return d != nullptr && a != nullptr && *d == "auth" && *a == "info";
}

// One connection's requests, run one at a time in the order they came, off the thread that
// reads the connection: replies keep their order, and the reader stays free to answer what
// needs no turn behind them. A request run beside the line holds back the next request of its
// domain until it has ended.
class InOrder {
 public:
  explicit InOrder(std::size_t most) : most_(most) {}
  ~InOrder() { finish(); }
  InOrder(const InOrder&) = delete;
  InOrder& operator=(const InOrder&) = delete;

  // Lines the job up; waits while `most` are lined up already, as the reader waited for each
  // request before.
  void add(std::string domain, std::function<void()> job) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return queue_.size() < most_; });
    ++domains_[domain];
    queue_.push_back(Item{std::move(domain), std::move(job)});
    if (running_) return;
    running_ = true;
    drainer_.wait();  // the one before has returned already, or is about to
    try {
      drainer_ = support::workers::start("velk-editor-req", [this] { drain(); });
    } catch (const std::system_error& e) {
      // No thread to spare: the reader serves the line itself, as it did before.
      err_line("No thread for the requests of a connection: {}", e.what());
      drainer_ = {};
      lock.unlock();
      drain();
    }
  }
  // Runs the job now, beside the line.
  void beside(std::string domain, std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      ++domains_[domain];
      ++beside_[domain];
    }
    auto run = [this, domain, job = std::move(job)]() mutable {
      run_one(job);
      std::lock_guard lock(mutex_);
      done(domain);
      if (--beside_[domain] == 0) beside_.erase(domain);
      changed_.notify_all();
    };
    try {
      support::workers::run(std::move(run));
    } catch (const std::system_error&) {
      run();
    }
  }
  // A request of the domain is lined up or running.
  bool holds(const std::string& domain) const {
    std::lock_guard lock(mutex_);
    return domains_.count(domain) > 0;
  }
  // Returns once every job handed over so far has run.
  void finish() {
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return queue_.empty() && !running_ && beside_.empty(); });
    }
    drainer_.wait();
  }

 private:
  struct Item {
    std::string domain;
    std::function<void()> job;
  };
  static void run_one(std::function<void()>& job) {
    try {
      job();
    } catch (const std::exception& e) {
      err_line("Request failed: {}", e.what());
    }
    job = nullptr;
  }
  void done(const std::string& domain) {
    if (--domains_[domain] == 0) domains_.erase(domain);
  }
  void drain() {
    std::unique_lock lock(mutex_);
    while (!queue_.empty()) {
      // An earlier request of the same domain, run beside the line, ends first.
      changed_.wait(lock, [&] { return beside_.count(queue_.front().domain) == 0; });
      Item item = std::move(queue_.front());
      queue_.pop_front();
      changed_.notify_all();
      lock.unlock();
      run_one(item.job);
      lock.lock();
      done(item.domain);
    }
    running_ = false;
    changed_.notify_all();
  }

  const std::size_t most_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Item> queue_;
  std::map<std::string, int> domains_;  // lined up or running, by domain
  std::map<std::string, int> beside_;   // running beside the line, by domain
  bool running_ = false;
  support::workers::Started drainer_;
};

// Requests one connection may line up before its reader waits.
constexpr std::size_t kLinedUp = 64;

std::uint64_t now_millis() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

}  // namespace

void TovikIPCServer::handle_tovik_messages(LineReader& reader, PeerStream& writer,
                                           const std::string& quv_id,
                                           const ConnectionContext& ctx) {
  std::string line;
  // Set by a request that could not write its reply: the connection is ended.
  std::atomic<bool> broken{false};
  // Declared after what its jobs use: the requests handed over end before it goes.
  InOrder requests(kLinedUp);
  for (;;) {
    if (broken.load()) return;
    release_if_large(line);
    const auto outcome = reader.read_line(line);
    if (outcome == LineReader::Outcome::Error) {
      err_line("Read error: {}", reader.error_text());
      return;
    }
    if (outcome == LineReader::Outcome::EndOfStream) return;
    if (is_refused(outcome)) {
      const std::string why = refusal_text(outcome, ctx.limits);
      err_line("Refused message from {}: {}", quv_id, why);
      const json reply = editor_error_reply(json(nullptr), "*", quv_id, why);
      if (auto st = writer.write_line(reply.dump()); !st) {
        err_line("Write error: {}", st.error().message());
        return;
      }
      continue;
    }
    strip_cr(line);

    auto parsed = parse_line(line);
    if (!parsed.ok()) {
      // The client gets the parser's words rather than waiting for a reply that never comes.
      err_line("Failed to parse message: {}", parse_failure(parsed.error(), line.size()));
      const json reply =
          editor_error_reply(json(nullptr), "*", quv_id, invalid_json_text(parsed.error()));
      if (auto st = writer.write_line(support::json::dump(reply)); !st) {
        err_line("Write error: {}", st.error().message());
        return;
      }
      continue;
    }
    json msg = std::move(parsed).value();

    if (is_ping(msg)) {
      const json reply = {{"_msgId", value_or_null(msg, "_msgId")},
                          {"action", "ping"},
                          {"data", {{"success", true}, {"timestamp", now_millis()}}},
                          {"domain", "system"},
                          {"flow", "res"}};
      if (auto st = writer.write_line(with_msg_id(reply, msg, line)); !st) {
        err_line("Write error: {}", st.error().message());
        return;
      }
      continue;
    }

    const std::string routing_domain = text_member_or(msg, "domain", "*");
    // A reply finds its editor by the request's `quv`; without one it would go nowhere and
    // the editor would wait for ever, so the request is answered here instead.
    if (const json* quv = member(msg, "quv"); msg.is_object() && (quv == nullptr || !quv->is_string())) {
      err_line("Refused message from {}: {}", quv_id, kMissingQuv);
      const json reply = editor_error_reply(msg, routing_domain, quv_id, kMissingQuv);
      if (auto st = writer.write_line(with_msg_id(reply, msg, line)); !st) {
        err_line("Write error: {}", st.error().message());
        return;
      }
      continue;
    }
    if (!ctx.router_callback) continue;
    auto serve = [&ctx, &writer, &quv_id, &broken, routing_domain](const std::string& text, json& message) {
      // The error reply needs only these; the router may take the message itself.
      json reply_id = value_or_null(message, "_msgId");
      json reply_action = value_or_null(message, "action");
      Status routed = [&]() -> Status {
        // An editor that closed its connection while its request waited is not served.
        support::caller::Watch watch([fd = writer.fd()] { return support::caller::socket_closed(fd); });
        try {
          return ctx.router_callback(routing_domain, text, message);
        } catch (const std::exception& e) {
          return make_error("Internal error: {}", e.what());
        }
      }();
      if (!routed) {
        err_line("Failed to route message to extensions: {}", routed.error().message());
        const json request = {{"_msgId", std::move(reply_id)}, {"action", std::move(reply_action)}};
        const json reply = editor_error_reply(request, routing_domain, quv_id,
                                              "Routing failed: " + routed.error().message());
        if (auto st = writer.write_line(with_msg_id(reply, request, text)); !st) {
          err_line("Write error: {}", st.error().message());
          broken.store(true);
        }
      }
    };
    const bool beside = answers_beside(msg) && !requests.holds(routing_domain);
    auto job = [serve, text = line, message = std::move(msg)]() mutable { serve(text, message); };
    if (beside) {
      requests.beside(routing_domain, std::move(job));
    } else {
      requests.add(routing_domain, std::move(job));
    }
  }
}

Status TovikIPCServer::route_to_tovik(const std::string& message) const {
  auto parsed = support::json::parse(message);
  if (!parsed.ok()) return make_error("Failed to parse message: {}", parsed.error().message());
  const json& msg = parsed.value();
  const json* quv_value = member(msg, "quv");
  if (quv_value == nullptr || !quv_value->is_string()) return Error(kMissingQuv);
  return route_to_tovik_quv(quv_value->get<std::string>(), message);
}

Status TovikIPCServer::route_to_tovik_quv(const std::string& quv, const std::string& message) const {
  // Only the size: replies carry tokens.
  spdlog::debug("Routing to Tovik {}: {} bytes", quv, message.size());

  std::shared_ptr<PeerStream> stream;
  {
    std::lock_guard lock(clients->mutex);
    auto it = clients->streams.find(quv);
    if (it != clients->streams.end()) stream = it->second;
  }
  if (!stream) {
    err_line(
        "⚠️  No Unix stream found for quv_id: {} - connection may have closed during request "
        "processing",
        quv);
    return {};
  }
  if (auto st = stream->write_line(message); !st) {
    err_line("❌ Failed to write to Unix stream for {}: {}", quv, st.error().message());
    return make_error("Failed to write to Tovik stream: {}", st.error().message());
  }
  return {};
}

std::vector<std::string> TovikIPCServer::get_all_client_ids() const {
  std::lock_guard lock(clients->mutex);
  std::vector<std::string> ids;
  ids.reserve(clients->streams.size());
  for (const auto& [id, stream] : clients->streams) ids.push_back(id);
  return ids;
}

}  // namespace tovik::ipc_server
