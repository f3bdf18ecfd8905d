#include "support/http_client.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "kit/fake_http.hpp"

namespace {

using support::http::Client;
using support::http::ClientOptions;
using support::http::Request;

// A loopback peer that records what it received.
class Peer {
 public:
  struct Seen {
    std::string method, path, body;
    httplib::Headers headers;
    int remote_port = 0;
    std::multimap<std::string, httplib::MultipartFormData> files;
  };

  Peer() {
    auto record = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      Seen s{req.method, req.path, req.body, req.headers, req.remote_port, {}};
      for (const auto& [k, v] : req.files) s.files.emplace(k, v);
      seen_.push_back(std::move(s));
      res.status = 200;
      res.set_header("X-Reply", "yes");
      res.set_content(R"({"ok":true})", "application/json");
    };
    server_.Get("/echo", record);
    server_.Post("/echo", record);
    server_.Patch("/echo", record);
    server_.Delete("/echo", record);
    server_.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("", "text/plain");
    });
    server_.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(std::chrono::seconds(3));
      res.set_content("late", "text/plain");
    });
    server_.Get("/stream", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/event-stream",
                                       [](size_t, httplib::DataSink& sink) {
                                         for (int i = 0; i < 3; ++i) {
                                           std::string chunk = "data: " + std::to_string(i) + "\n\n";
                                           if (!sink.write(chunk.data(), chunk.size())) return false;
                                           std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                         }
                                         sink.done();
                                         return true;
                                       });
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Peer() {
    server_.stop();
    thread_.join();
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<Seen> seen_;
};

ClientOptions with_defaults() {
  ClientOptions o;
  o.default_headers = {{"X-Velk-OS", "linux"}, {"X-Default", "base"}};
  return o;
}

TEST(HttpClient, SendsMethodsHeadersAndBodiesAndReadsReplies) {
  Peer peer;
  Client client(with_defaults());

  struct Case {
    std::string method;
    std::optional<nlohmann::json> body;
  };
  const std::vector<Case> cases = {
      {"GET", std::nullopt},
      {"POST", nlohmann::json{{"a", 1}}},
      {"POST", std::nullopt},
      {"PATCH", nlohmann::json{{"b", "x"}}},
      {"DELETE", std::nullopt},
  };
  for (const auto& c : cases) {
    Request req;
    req.method = c.method;
    req.url = peer.url("/echo");
    req.headers = {{"x-default", "override"}, {"Authorization", "Bearer t"}};
    if (c.body) support::http::set_json_body(req, *c.body);
    auto res = client.send(req);
    ASSERT_TRUE(res.ok()) << c.method << ": " << res.error().message();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->status_text(), "200 OK");
    EXPECT_EQ(res->header("x-reply"), "yes");
    EXPECT_EQ(res->body, R"({"ok":true})");
  }

  auto seen = peer.seen();
  ASSERT_EQ(seen.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].method);
    EXPECT_EQ(seen[i].method, cases[i].method);
    EXPECT_EQ(seen[i].headers.find("X-Velk-OS")->second, "linux");
    // The request's own header replaces the default one of the same name.
    EXPECT_EQ(seen[i].headers.count("X-Default"), 1u);
    EXPECT_EQ(seen[i].headers.find("X-Default")->second, "override");
    EXPECT_EQ(seen[i].headers.find("Authorization")->second, "Bearer t");
    if (cases[i].body) {
      EXPECT_EQ(seen[i].body, cases[i].body->dump());
      EXPECT_EQ(seen[i].headers.find("Content-Type")->second, "application/json");
    } else {
      EXPECT_EQ(seen[i].body, "");
      EXPECT_EQ(seen[i].headers.count("Content-Type"), 0u);
    }
  }
}

TEST(HttpClient, ReusesOneConnectionForSequentialCalls) {
  Peer peer;
  Client client;
  for (int i = 0; i < 4; ++i) {
    Request req;
    req.url = peer.url("/echo");
    ASSERT_TRUE(client.send(req).ok());
  }
  std::set<int> ports;
  for (const auto& s : peer.seen()) ports.insert(s.remote_port);
  EXPECT_EQ(ports.size(), 1u);
}

TEST(HttpClient, ErrorStatusIsAReplyAndTransportFailureIsAnError) {
  Peer peer;
  Client client;
  Request missing;
  missing.url = peer.url("/missing");
  auto res = client.send(missing);
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(res->status_text(), "404 Not Found");
  EXPECT_EQ(res->body, "");

  // Port 1 on loopback: nothing listens there.
  Request refused;
  refused.url = "http://127.0.0.1:1/x";
  auto err = client.send(refused);
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.error().message().find("error sending request"), std::string::npos);

  // Only http and https are spoken.
  Request other;
  other.url = "file:///etc/passwd";
  EXPECT_FALSE(client.send(other).ok());
}

TEST(HttpClient, RefusesInvalidMethodWithoutSending) {
  Peer peer;
  Client client;
  for (std::string bad : {"", "GE T", "PO\nST", "GET\r\nX: y"}) {
    Request req;
    req.method = bad;
    req.url = peer.url("/echo");
    auto res = client.send(req);
    ASSERT_FALSE(res.ok()) << bad;
    EXPECT_NE(res.error().message().find("invalid HTTP method"), std::string::npos);
  }
  EXPECT_TRUE(peer.seen().empty());
}

TEST(HttpClient, LowSpeedLimitEndsAStalledReply) {
  Peer peer;
  Client client;
  Request req;
  req.url = peer.url("/slow");
  req.low_speed_time = std::chrono::seconds(1);
  auto res = client.send(req);
  ASSERT_FALSE(res.ok());
}

TEST(HttpClient, StreamsChunksAndCanStopEarly) {
  Peer peer;
  Client client;
  {
    std::string got;
    long head_status = 0;
    Request req;
    req.url = peer.url("/stream");
    req.on_head = [&](const support::http::ResponseHead& head) {
      head_status = head.status;
      EXPECT_EQ(head.header("content-type"), "text/event-stream");
      return true;
    };
    req.on_data = [&](std::string_view chunk) {
      got.append(chunk);
      return true;
    };
    auto res = client.send(req);
    ASSERT_TRUE(res.ok()) << res.error().message();
    EXPECT_EQ(head_status, 200);
    EXPECT_EQ(got, "data: 0\n\ndata: 1\n\ndata: 2\n\n");
    EXPECT_EQ(res->body, "");  // streamed, not kept
  }
  {
    int chunks = 0;
    Request req;
    req.url = peer.url("/stream");
    req.on_data = [&](std::string_view) { return ++chunks < 1; };
    auto res = client.send(req);
    ASSERT_FALSE(res.ok());
    EXPECT_NE(res.error().message().find("cancelled"), std::string::npos);
    EXPECT_EQ(chunks, 1);
  }
}

TEST(HttpClient, SendsMultipartForms) {
  Peer peer;
  Client client;
  Request req;
  req.method = "POST";
  req.url = peer.url("/echo");
  req.multipart = {
      {"meta", R"({"x":1})", "", "", "application/json"},
      {"file", std::string("PK\x03\x04\0bin", 8), "", "diff.zip", "application/zip"},
  };
  auto res = client.send(req);
  ASSERT_TRUE(res.ok()) << res.error().message();
  auto seen = peer.seen();
  ASSERT_EQ(seen.size(), 1u);
  ASSERT_EQ(seen[0].files.count("meta"), 1u);
  EXPECT_EQ(seen[0].files.find("meta")->second.content, R"({"x":1})");
  ASSERT_EQ(seen[0].files.count("file"), 1u);
  const auto& file = seen[0].files.find("file")->second;
  EXPECT_EQ(file.filename, "diff.zip");
  EXPECT_EQ(file.content_type, "application/zip");
  EXPECT_EQ(file.content, std::string("PK\x03\x04\0bin", 8));
}

// A stream whose peer sends its head and then nothing: the head is reported at once, and
// only keep_going (asked while the line is idle) ends the wait; the client's own low-speed
// limit would take a minute.
TEST(HttpClient, KeepGoingEndsASilentStream) {
  kit::FakeHttpServer server;
  auto stream = server.sse("/events");
  Client client;
  Request req;
  req.url = server.url() + "/events";
  long head_status = 0;
  int idle_polls = 0;
  std::string got;
  req.on_head = [&](const support::http::ResponseHead& head) {
    head_status = head.status;
    return true;
  };
  req.on_data = [&](std::string_view chunk) {
    got.append(chunk);
    return true;
  };
  req.keep_going = [&] { return head_status == 0 || ++idle_polls < 2; };
  auto res = client.send(req);
  ASSERT_FALSE(res.ok());
  EXPECT_NE(res.error().message().find("cancelled"), std::string::npos) << res.error().message();
  EXPECT_EQ(head_status, 200);
  EXPECT_EQ(idle_polls, 2);
  EXPECT_EQ(got, "");
  EXPECT_EQ(stream.connections(), 1);
}

}  // namespace
