// A loopback stand-in for the cloud service, for benchmarks that time the path to an upload.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "bench_util.hpp"
#include "support/time.hpp"

namespace bench {

// Answers sign-in with tokens, notes when each POST arrived by path (its body read in full),
// and answers everything else with an empty success. Paths are matched without the "/v2".
class FakeCloud {
 public:
  using Clock = std::chrono::steady_clock;

  FakeCloud() {
    // Bodies are read in full and dropped, not kept: a stand-in that copied tens of MB into
    // parts would take the cores the uploading side needs and time itself.
    server_.Post(".*", [this](const httplib::Request& req, httplib::Response& res,
                              const httplib::ContentReader& read) {
      const auto drop = [](const char*, std::size_t) { return true; };
      if (req.is_multipart_form_data()) {
        read([](const httplib::MultipartFormData&) { return true; }, drop);
      } else {
        read(drop);
      }
      if (req.path == "/auth/login") {
        res.set_content(auth_reply().dump(), "application/json");
        return;
      }
      {
        std::lock_guard lock(mutex_);
        arrived_[req.path] = Clock::now();
        const auto canned = replies_.find(req.path);
        res.set_content(canned == replies_.end() ? "{}" : canned->second, "application/json");
      }
      changed_.notify_all();
    });
    const auto empty = [](const httplib::Request&, httplib::Response& res) {
      res.set_content("{}", "application/json");
    };
    server_.Get(".*", empty);
    server_.Put(".*", empty);
    // As a service's front does: a reply's head and body go out in two writes, and with
    // Nagle's wait the body would sit until the client's delayed ack (about 40 ms on loopback).
    server_.set_tcp_nodelay(true);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~FakeCloud() {
    server_.stop();
    thread_.join();
  }
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // What the service answers to a sign-in: a user and tokens good for a day.
  static nlohmann::json auth_reply() {
    using namespace std::chrono_literals;
    const auto token = [](const std::string& value, std::chrono::hours life) {
      return nlohmann::json{
          {"token", value},
          {"expires", support::time::rfc3339(std::chrono::system_clock::now() + life)}};
    };
    return {{"user", {{"_id", "u1"}, {"email", "bench@example.com"}, {"name", "Bench"}}},
            {"tokens", {{"access", token("access", 24h)}, {"refresh", token("refresh", 720h)}}}};
  }

  // Shakes hands on `editor` as an editor would and signs the application in at this cloud;
  // returns the client id the handshake gave.
  static std::string sign_in(LineClient& editor) {
    editor.send_line(R"({"action":"handshake","data":{"clientType":"bench"},"domain":"system"})");
    const std::string quv = nlohmann::json::parse(editor.read_line())["data"]["quv"].get<std::string>();
    editor.send_line(nlohmann::json{{"domain", "auth"}, {"action", "login"}, {"quv", quv},
                                    {"data", {{"email", "bench@example.com"}, {"password", "x"}}}}
                         .dump());
    (void)editor.read_reply("login");
    return quv;
  }

  void reset() {
    std::lock_guard lock(mutex_);
    arrived_.clear();
  }

  // What a POST to `path` is answered with from now on, in place of "{}".
  void set_reply(const std::string& path, const nlohmann::json& reply) {
    std::lock_guard lock(mutex_);
    replies_[path] = reply.dump();
  }

  // When a POST to `path` arrived, waiting up to `limit` for it.
  std::optional<Clock::time_point> wait_for(const std::string& path, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return arrived_.count(path) != 0; });
    const auto it = arrived_.find(path);
    if (it == arrived_.end()) return std::nullopt;
    return it->second;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Clock::time_point> arrived_;
  std::map<std::string, std::string> replies_;
};

}  // namespace bench
