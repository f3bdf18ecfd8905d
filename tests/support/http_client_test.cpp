// Tests of the HTTP client: requests and replies, reuse, concurrency, failures, streaming.
#include "support/http_client.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "kit/env.hpp"
#include "kit/eventually.hpp"
#include "kit/fake_http.hpp"

namespace {

using support::http::Client;
using support::http::ClientOptions;
using support::http::Request;

// A loopback peer that records what it received.
class Peer {
 public:
  // One request as the handler received it, copied out because httplib's own request object is
  // gone by the time a test looks.
  struct Seen {
    std::string method, path, body;
    httplib::Headers headers;
    // The client's end of the connection. Requests that arrive with the same port came over one
    // connection, which is how the reuse test counts connections.
    int remote_port = 0;
    // Filled for multipart requests, keyed by part name; as a multimap it would keep two parts of
    // the same name.
    std::multimap<std::string, httplib::MultipartFormData> files;
  };

  Peer() {
    // One handler for four methods, run on the server's threads, hence the lock. The request is
    // stored before the reply is written, so a test that holds its reply also finds its request in
    // seen().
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
      // Nothing is sent during these three seconds, which outlast the one-second low-speed limit
      // set in LowSpeedLimitEndsAStalledReply.
      std::this_thread::sleep_for(std::chrono::seconds(3));
      res.set_content("late", "text/plain");
    });
    server_.Get("/sized", [](const httplib::Request& req, httplib::Response& res) {
      // set_content makes the server announce the length in Content-Length, so the client knows
      // the size before the first body byte.
      res.set_content(std::string(std::stoul(req.get_param_value("n")), 'z'), "text/plain");
    });
    // The same length without announcing it, in chunks.
    server_.Get("/chunked", [](const httplib::Request& req, httplib::Response& res) {
      // Captured by value below, because the provider runs after this handler has returned and its
      // locals are gone.
      const std::size_t n = std::stoul(req.get_param_value("n"));
      res.set_chunked_content_provider("text/plain", [n](size_t offset, httplib::DataSink& sink) {
        if (offset >= n) {
          sink.done();
          return true;
        }
        // At most 300 bytes a call: n=1000 goes out as 300, 300, 300 and 100, and the next call,
        // at offset 1000, ends the body.
        const std::string chunk(std::min<std::size_t>(n - offset, 300), 'z');
        return sink.write(chunk.data(), chunk.size());
      });
    });
    // One byte at a time, until the peer goes away or the server stops.
    server_.Get("/trickle", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [this](size_t, httplib::DataSink& sink) {
        std::unique_lock lock(mu_);
        // Returning false breaks the reply off. This check is how the reply ends when the server
        // goes down while the client still reads.
        if (stopping_) return false;
        // The wait gives up mu_ while it sleeps, so the destructor can set stopping_ and record
        // can run. A notify cuts it short; one more byte is written and the next call sees the
        // flag.
        stop_cv_.wait_for(lock, std::chrono::milliseconds(20));
        return sink.write("z", 1);
      });
    });
    server_.Get("/stream", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/event-stream",
                                       [](size_t, httplib::DataSink& sink) {
                                         for (int i = 0; i < 3; ++i) {
                                           std::string chunk = "data: " + std::to_string(i) + "\n\n";
                                           // A failed write means the client has gone, as when it
                                           // cancels after the first event; the provider then
                                           // gives up instead of sleeping through the rest.
                                           if (!sink.write(chunk.data(), chunk.size())) return false;
                                           // The pause spreads the reply out: with three events it
                                           // lasts at least 60 ms, far above the 1 ms limit used
                                           // in the deadline test.
                                           std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                         }
                                         sink.done();
                                         return true;
                                       });
    });
    // Binding happens here and not in the thread, so port_ is set before url() can be called.
    port_ = server_.bind_to_any_port("127.0.0.1");
    // listen_after_bind blocks until stop(), so it needs a thread. The loop after it holds the
    // constructor until the server runs, so a test's first request meets a running server.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The flag goes up first, under the lock that /trickle waits with, and the notify wakes that
  // wait. Otherwise an endless reply could keep the server's thread from finishing and join() from
  // returning.
  ~Peer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    stop_cv_.notify_all();
    server_.stop();
    thread_.join();
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Returns a copy made under the lock, so a test can walk through it while the server may still
  // be adding requests.
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  // Guards seen_ and stopping_, and is the mutex that stop_cv_ waits with.
  std::mutex mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::vector<Seen> seen_;
};

// A bare loopback socket that answers the requests of each connection with scripted bytes,
// in order across connections, and keeps the connection open: for replies no HTTP server
// library would send.
class RawPeer {
 public:
  // Binds, listens and starts accepting before it returns, so url() is good at once. The script
  // needs at least one reply, since serve takes the last one again when the script runs out.
  explicit RawPeer(std::vector<std::string> replies) : replies_(std::move(replies)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port is 0 and the kernel picks a free one; getsockname reads back which one
    // it chose.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // EXPECT and not ASSERT: gtest's ASSERT macros return from the function, which a constructor
    // does not allow.
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 8);
    accepter_ = std::thread([this] {
      for (;;) {
        const int conn = ::accept(fd_, nullptr, nullptr);
        // accept fails once the destructor has shut the listening socket down, and that is this
        // loop's way out.
        if (conn < 0) return;
        std::lock_guard lock(mu_);
        conns_.push_back(conn);
        // Each connection gets its own reader, so one that stays open and idle does not hold up
        // the next.
        readers_.emplace_back([this, conn] { serve(conn); });
      }
    });
  }
  ~RawPeer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    accepter_.join();
    std::lock_guard lock(mu_);
    for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    for (auto& t : readers_) t.join();
    // Closed after the joins, because a closed descriptor number can be handed out again while a
    // reader is still using it.
    for (int c : conns_) ::close(c);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/x"; }

 private:
  // Treats each blank line as the end of one request and answers it with the next scripted reply.
  // It does not look at Content-Length, so it suits requests without a body, such as the GETs sent
  // here.
  void serve(int conn) {
    std::string in;
    char buf[4096];
    for (;;) {
      const ssize_t got = ::recv(conn, buf, sizeof buf, 0);
      // Zero means the other side closed or the destructor shut the socket down; a negative value
      // is an error. Either way the reader ends, and the destructor closes the descriptor.
      if (got <= 0) return;
      in.append(buf, static_cast<std::size_t>(got));
      std::size_t end;
      // One read may hold several request heads or part of one. Whole heads are answered in turn,
      // and a partial one stays in the buffer until its rest arrives.
      while ((end = in.find("\r\n\r\n")) != std::string::npos) {
        in.erase(0, end + 4);
        std::string reply;
        {
          std::lock_guard lock(mu_);
          // The index is shared by all connections, so replies follow the order of requests
          // wherever they arrive. Past the end the last one repeats: three replies are used as 0,
          // 1, 2, 2 and so on.
          reply = replies_[std::min(next_++, replies_.size() - 1)];
        }
        ::send(conn, reply.data(), reply.size(), MSG_NOSIGNAL);
      }
    }
  }

  std::vector<std::string> replies_;
  std::size_t next_ = 0;
  int fd_ = -1;
  int port_ = 0;
  std::thread accepter_;
  std::mutex mu_;
  std::vector<int> conns_;
  std::vector<std::thread> readers_;
};

// This process's sockets connected to a loopback port (descriptors, not the kernel's leftovers
// of closed ones), and how many of them the peer has closed.
struct Sockets {
  int open = 0;
  // A subset of open: such a socket is counted in both.
  int half_closed = 0;
};

Sockets sockets_to(int port) {
  Sockets out;
  std::ifstream table("/proc/self/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  char port_hex[8];
  std::snprintf(port_hex, sizeof port_hex, "%04X", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    // Inode 0 marks a row with no descriptor behind it, such as a closed connection in TIME_WAIT,
    // so it is not a socket anyone still holds.
    if (remote.substr(remote.find(':') + 1) != port_hex || inode == "0") continue;
    ++out.open;
    // 08 is the kernel's code for CLOSE_WAIT: the peer has closed its end and this side has not.
    if (state == "08") ++out.half_closed;
  }
  return out;
}

// Descriptors of this process that are sockets: a socket the kernel has closed under its
// descriptor no longer shows in the table above, but still holds one.
int socket_descriptors() {
  int n = 0;
  std::error_code ec;
  // The error_code form does not throw: if the directory cannot be opened the loop has nothing to
  // visit and the count is 0.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    // A socket's link reads like "socket:[123]". A descriptor that vanishes during the walk gives
    // an empty path, which does not match.
    if (std::filesystem::read_symlink(entry.path(), link_ec).native().rfind("socket:", 0) == 0) ++n;
  }
  return n;
}

// One default that no request here sets itself, and one that the requests override, so both
// outcomes can be seen in the same call.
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
    // nullopt sends no body. POST appears with and without one, to show that Content-Type depends
    // on the body and not on the method.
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
    // Lower case on purpose: the default is spelled "X-Default", so replacing it needs a
    // comparison of names that ignores case.
    req.headers = {{"x-default", "override"}, {"Authorization", "Bearer t"}};
    if (c.body) support::http::set_json_body(req, *c.body);
    auto res = client.send(req);
    ASSERT_TRUE(res.ok()) << c.method << ": " << res.error().message();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->status_text(), "200 OK");
    // The peer sends "X-Reply"; the lookup finds it in another case.
    EXPECT_EQ(res->header("x-reply"), "yes");
    EXPECT_EQ(res->body, R"({"ok":true})");
  }

  auto seen = peer.seen();
  ASSERT_EQ(seen.size(), cases.size());
  // The calls ran one after another, so seen[i] belongs to cases[i].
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
  // Collects the distinct source ports of four requests; one port means that one connection
  // carried them all.
  std::set<int> ports;
  for (const auto& s : peer.seen()) ports.insert(s.remote_port);
  EXPECT_EQ(ports.size(), 1u);
}

// One client is used by the engine, the event listener and background work at once: each
// call keeps its connection to itself while the others run.
TEST(HttpClient, ConcurrentCallsOnOneClientEachGetTheirOwnReply) {
  Peer peer;
  Client client;
  // The threads just count failures and the checks run after the joins, so a broken client gives
  // one number and not hundreds of messages.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 40; ++i) {
        Request req;
        req.url = peer.url("/echo");
        auto res = client.send(req);
        if (!res.ok() || res->status != 200) failures.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // 8 threads with 40 calls each make 320 requests: none lost and none sent twice.
  EXPECT_EQ(peer.seen().size(), 8u * 40u);
}

// Parallel calls to a slow peer each take a connection of their own. Once they end only a few
// are kept, and those are closed when idle past the limit: the peer closes idle connections
// too, and none is left half-closed holding its descriptor.
TEST(HttpClient, ABurstLeavesAFewConnectionsAndIdleOnesAreClosed) {
  kit::FakeHttpServer server;
  // The 300 ms delay makes the 24 calls overlap, so a finished call's connection is not there for
  // the others to take.
  server.on("GET", "/slow", kit::Reply(200, "late", {}, std::chrono::milliseconds(300)));
  // Declared before the client, so the setting is in place when the client is built and still
  // there when it is destroyed.
  kit::ScopedEnv env;
  env.set("VELK_HTTP_IDLE_CLOSE_MS", "1500");
  Client client;
  // The baseline is taken with the server already up and before any call, so what comes on top of
  // it later is due to the calls.
  const int before = socket_descriptors();
  std::atomic<int> failures{0};
  std::vector<std::thread> calls;
  for (int i = 0; i < 24; ++i) {
    calls.emplace_back([&] {
      Request req;
      req.url = server.url() + "/slow";
      auto res = client.send(req);
      if (!res.ok() || res->status != 200) failures.fetch_add(1);
    });
  }
  for (auto& call : calls) call.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(server.requests_for("GET", "/slow").size(), 24u);
  // Checked right after the burst: of up to 24 connections, no more than 4 may be left.
  EXPECT_LE(sockets_to(server.port()).open, 4);
  // Closing takes time, so the state is polled. The table must show no connection, and the
  // descriptor count must be back at its baseline, which catches a socket that left the table but
  // still holds its descriptor.
  EXPECT_TRUE(kit::eventually([&] { return sockets_to(server.port()).open == 0 && socket_descriptors() <= before; }))
      << sockets_to(server.port()).half_closed << " half-closed, " << socket_descriptors() - before
      << " socket descriptors more than before";

  // The client goes on: a later call opens a connection afresh.
  Request req;
  req.url = server.url() + "/slow";
  auto res = client.send(req);
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->body, "late");
}

TEST(HttpClient, ErrorStatusIsAReplyAndTransportFailureIsAnError) {
  Peer peer;
  Client client;
  Request missing;
  missing.url = peer.url("/missing");
  auto res = client.send(missing);
  // ok() means that a reply arrived, whatever its status; callers have to look at the status
  // themselves.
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

// Refusing statuses from a peer and failures to reach one, each with the kind a caller acts on.
TEST(HttpClient, FailuresCarryTheKindTheyStandFor) {
  using support::ErrorKind;
  kit::FakeHttpServer peer;
  // Statuses and the kinds refusal_error must give them. 429 counts as unavailable like the 5xx
  // ones, and 418 and 302, which have no kind of their own, fall to other.
  const std::vector<std::pair<int, ErrorKind>> statuses = {
      {401, ErrorKind::unauthorized}, {403, ErrorKind::unauthorized}, {404, ErrorKind::not_found},
      {409, ErrorKind::conflict},     {408, ErrorKind::timeout},      {400, ErrorKind::invalid_input},
      {422, ErrorKind::invalid_input}, {429, ErrorKind::unavailable}, {500, ErrorKind::unavailable},
      {503, ErrorKind::unavailable},  {418, ErrorKind::other},        {302, ErrorKind::other},
  };
  Client client;
  for (const auto& [status, kind] : statuses) {
    SCOPED_TRACE(status);
    const std::string path = "/s" + std::to_string(status);
    peer.on("GET", path, kit::Reply{status, "body"});
    Request req;
    req.url = peer.url() + path;
    auto res = client.send(req);
    ASSERT_TRUE(res.ok()) << res.error().message();
    ASSERT_EQ(res->status, status);
    // send hands back the refusing reply as a success; it is this separate step that turns its
    // status into an error, keeping both the status and the given text.
    const support::Error refused = support::http::refusal_error(res->status, "refused");
    EXPECT_EQ(refused.kind(), kind);
    EXPECT_EQ(refused.http_status(), status);
    EXPECT_EQ(refused.message(), "refused");
  }

  Request unreachable;
  unreachable.url = "http://127.0.0.1:1/x";
  auto down = client.send(unreachable);
  ASSERT_FALSE(down.ok());
  EXPECT_EQ(down.error().kind(), ErrorKind::unavailable);
  // No reply came, so there is no status to report.
  EXPECT_EQ(down.error().http_status(), std::nullopt);

  Request bad;
  // The URL is one that answers, as the loop above showed, so the refusal can come only from the
  // space in the method.
  bad.method = "GE T";
  bad.url = peer.url() + "/s401";
  auto refused = client.send(bad);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ErrorKind::invalid_input);
}

TEST(HttpClient, RefusesInvalidMethodWithoutSending) {
  Peer peer;
  Client client;
  // Empty, a space, a line feed, and a CR LF that would put a header line of its own into the
  // request if it were written out as given.
  for (std::string bad : {"", "GE T", "PO\nST", "GET\r\nX: y"}) {
    Request req;
    req.method = bad;
    req.url = peer.url("/echo");
    auto res = client.send(req);
    ASSERT_FALSE(res.ok()) << bad;
    EXPECT_NE(res.error().message().find("invalid HTTP method"), std::string::npos);
  }
  // An error alone would not prove that nothing was sent; the peer's empty record does.
  EXPECT_TRUE(peer.seen().empty());
}

TEST(HttpClient, LowSpeedLimitEndsAStalledReply) {
  Peer peer;
  Client client;
  Request req;
  req.url = peer.url("/slow");
  // The peer would answer after three seconds, so a failed call shows that the limit of one second
  // ended it first.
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
    // Returning true lets the transfer go on. The head has to be readable here, before the call
    // returns, for a caller to judge a stream by its status and type.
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
    // Compares the joined text and not the pieces, since the network may split or merge what the
    // peer wrote.
    EXPECT_EQ(got, "data: 0\n\ndata: 1\n\ndata: 2\n\n");
    EXPECT_EQ(res->body, "");  // streamed, not kept
  }
  {
    int chunks = 0;
    Request req;
    req.url = peer.url("/stream");
    // False for the very first chunk, as 1 < 1 does not hold. The count staying at 1 shows that
    // on_data is not called again after it refuses.
    req.on_data = [&](std::string_view) { return ++chunks < 1; };
    auto res = client.send(req);
    // Stopping from the callback makes the call an error, so a caller that stops on purpose has to
    // tell this case from a real failure.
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
  // The file's content holds a NUL byte, so its length of 8 is given explicitly; built from the
  // bare literal, the string would end after four bytes.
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

// A part read from a source as it is sent: whole when the source gives every byte, and when
// the source refuses its last read the call fails with the source's error and the peer never
// gets a whole request.
TEST(HttpClient, SendsPartsFromASourceAndAbortsWhenItRefuses) {
  Peer peer;
  Client client;
  std::string content(300'000, '\0');
  // The pattern repeats every 251 bytes, which does not divide the 10,000-byte reads, so a block
  // that is lost, doubled or out of place changes the content.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 % 251);
  for (const bool refuse_last : {false, true}) {
    SCOPED_TRACE(refuse_last ? "refused" : "whole");
    // Both rounds share one peer, so each compares with the count it started from: 0 for the whole
    // round and 1 for the refused one.
    const std::size_t seen_before = peer.seen().size();
    int reads = 0;
    support::http::PartSource source;
    source.size = content.size();
    // The contract of a source: copy up to n bytes from offset at into out and return how many
    // were given, which may be fewer than asked, or return an error.
    source.read = [&](std::uint64_t at, char* out, std::size_t n) -> support::Result<std::size_t> {
      ++reads;
      // Gives short reads on purpose, so the client has to keep asking: 300,000 bytes at 10,000 or
      // fewer a time take at least 30 reads.
      const std::size_t k = std::min<std::size_t>(n, 10'000);
      // Refuses just the read that would complete the content, when the earlier bytes have already
      // been handed over.
      if (refuse_last && at + k == content.size()) return support::Error("the source changed");
      std::copy_n(content.data() + at, k, out);
      return k;
    };
    Request req;
    req.method = "POST";
    req.url = peer.url("/echo");
    req.multipart = {{"meta", "m", "", "", ""}, {"file", "", "", "f.bin", "application/octet-stream", source}};
    auto res = client.send(req);
    EXPECT_GE(reads, 30);
    if (refuse_last) {
      ASSERT_FALSE(res.ok());
      // The source's own text comes back unchanged, without the client's usual wording around it.
      EXPECT_EQ(res.error().message(), "the source changed");
      EXPECT_EQ(peer.seen().size(), seen_before);
      continue;
    }
    ASSERT_TRUE(res.ok()) << res.error().message();
    const auto seen = peer.seen();
    ASSERT_EQ(seen.size(), seen_before + 1);
    ASSERT_EQ(seen.back().files.count("file"), 1u);
    EXPECT_EQ(seen.back().files.find("file")->second.content, content);
  }
}

// A stream whose peer sends its head and then nothing: the head is reported at once, and
// only keep_going (asked while the line is idle) ends the wait; the client's own low-speed
// limit would take a minute.
// The client sends a path as it was given: a dot segment is not resolved away.
TEST(HttpClient, SendsPathsAsGivenWithTheirDotSegments) {
  kit::FakeHttpServer server;
  server.set_default(kit::Reply::json(200, {{"hit", true}}));
  Client client;
  // Resolved, these would arrive as "/", "/features/" and "/a/c", so comparing the raw targets
  // below tells the difference.
  const std::vector<std::string> paths = {"/features/..", "/features/.", "/a/./b/../c"};
  for (const auto& path : paths) {
    Request req;
    req.url = server.url() + path;
    ASSERT_TRUE(client.send(req).ok()) << path;
  }
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) EXPECT_EQ(seen[i].target, paths[i]);
}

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
  // Before the head arrives it agrees without counting. After that the first idle poll gives 1 < 2
  // and goes on, and the second gives 2 < 2 and ends the call, hence the count of 2 below.
  req.keep_going = [&] { return head_status == 0 || ++idle_polls < 2; };
  auto res = client.send(req);
  ASSERT_FALSE(res.ok());
  EXPECT_NE(res.error().message().find("cancelled"), std::string::npos) << res.error().message();
  EXPECT_EQ(head_status, 200);
  EXPECT_EQ(idle_polls, 2);
  EXPECT_EQ(got, "");
  // The cancelled call was not tried again on a new connection.
  EXPECT_EQ(stream.connections(), 1);
}

// A reply whose first header line is folded onto a header that is not there. libcurl 7.88
// unfolds it onto the last header of the handle's previous transfer, freed by then; with a
// fresh handle per call it is refused.
TEST(HttpClient, FoldedFirstHeaderAfterAGoodReplyIsRefusedAndTheNextCallWorks) {
  // Content-Length tells the client where the body ends; the peer keeps the connection open, so
  // its closing cannot.
  const std::string good = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  // A header line that starts with a space or a tab continues the line before it, so both are
  // tried.
  for (const std::string fold : {" x: y", "\tx: y"}) {
    SCOPED_TRACE(fold);
    // One reply for each of the three calls below. The script runs across connections, so it does
    // not matter whether the client keeps its connection or opens another.
    RawPeer peer({good, "HTTP/1.1 200 OK\r\n" + fold + "\r\n\r\n", good});
    Client client;
    Request req;
    req.url = peer.url();
    auto first = client.send(req);
    ASSERT_TRUE(first.ok()) << first.error().message();
    EXPECT_EQ(first->body, "ok");
    EXPECT_FALSE(client.send(req).ok());
    auto after = client.send(req);
    ASSERT_TRUE(after.ok()) << after.error().message();
    EXPECT_EQ(after->body, "ok");
  }
}

TEST(HttpClient, KeptReplyOverTheCapFailsNamingItAndTheClientGoesOn) {
  Peer peer;
  ClientOptions options;
  options.max_reply_bytes = 1000;
  Client client(options);
  struct Case {
    std::string path;
    bool ok;
  };
  // The cap itself is allowed: 1000 bytes pass and 1001 fail. The small reply at the end shows
  // that the client still works after two refusals.
  const Case cases[] = {
      {"/sized?n=1000", true},
      {"/sized?n=1001", false},   // announced: refused before the body
      {"/chunked?n=1000", true},
      {"/chunked?n=5000", false},  // not announced: refused once it passes the cap
      {"/sized?n=10", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Request req;
    req.url = peer.url(c.path);
    // An optional out parameter of send that tells why the call failed, so callers need not search
    // the message.
    support::http::SendFailure failure;
    auto res = client.send(req, &failure);
    if (c.ok) {
      ASSERT_TRUE(res.ok()) << res.error().message();
      EXPECT_EQ(res->body.size(), std::stoul(c.path.substr(c.path.find('=') + 1)));
    } else {
      ASSERT_FALSE(res.ok());
      EXPECT_EQ(res.error().message(),
                "error reading reply from url (" + req.url +
                    "): the reply is larger than the cap of 1000 bytes (VELK_HTTP_MAX_REPLY_BYTES)");
      EXPECT_EQ(failure.kind, support::http::FailureKind::too_large);
    }
  }

  // A streamed body is handed over as it comes; the caller bounds what it keeps.
  std::size_t streamed = 0;
  Request stream;
  stream.url = peer.url("/chunked?n=5000");
  stream.on_data = [&](std::string_view chunk) {
    streamed += chunk.size();
    return true;
  };
  ASSERT_TRUE(client.send(stream).ok());
  // Five times the cap goes through, because a body given to on_data is not kept by the client.
  EXPECT_EQ(streamed, 5000u);
}

TEST(HttpClient, ReplyCapComesFromTheEnvironment) {
  const std::size_t fallback = support::http::DEFAULT_MAX_REPLY_BYTES;
  // 256 shifted left by 20 is 268,435,456 bytes, or 256 MiB.
  EXPECT_EQ(fallback, 256u << 20);
  struct Case {
    std::optional<std::string> value;
    std::size_t want;
  };
  // Just a plain positive decimal number is taken. Zero, an empty text, a sign, a suffix, a
  // leading space and a number too large for 64 bits all fall back to the default.
  const Case cases[] = {
      {std::nullopt, fallback}, {"4096", 4096},        {"0", fallback},
      {"", fallback},           {"-1", fallback},      {"1k", fallback},
      {" 5", fallback},         {"99999999999999999999999", fallback},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    kit::ScopedEnv env;
    if (c.value) {
      env.set("VELK_HTTP_MAX_REPLY_BYTES", *c.value);
    } else {
      env.unset("VELK_HTTP_MAX_REPLY_BYTES");
    }
    // The variable is read when the options are built and not once per process, so a fresh object
    // sees each case's value.
    EXPECT_EQ(ClientOptions{}.max_reply_bytes, c.want);
  }
}

TEST(HttpClient, ClientDeadlineEndsATricklingReplyButNotAStream) {
  Peer peer;
  ClientOptions options;
  options.timeout = std::chrono::milliseconds(200);
  Client client(options);

  Request trickle;
  // A byte arrives about every 20 ms and the body never ends by itself, so it is the limit on the
  // whole reply that has to stop it.
  trickle.url = peer.url("/trickle");
  support::http::SendFailure failure;
  auto res = client.send(trickle, &failure);
  ASSERT_FALSE(res.ok());
  EXPECT_NE(res.error().message().find("timed out: no whole reply within 200 ms"), std::string::npos)
      << res.error().message();
  EXPECT_EQ(failure.kind, support::http::FailureKind::timeout);
  EXPECT_EQ(res.error().kind(), support::ErrorKind::timeout);

  // The client serves on after it; this request's own limit leaves a busy machine its time.
  Request fine;
  fine.url = peer.url("/echo");
  // A request's own timeout takes the place of the client's 200 ms.
  fine.timeout = kit::kPatience;
  ASSERT_TRUE(client.send(fine).ok());

  // A limit far shorter than any stream: streams keep their own rules.
  ClientOptions tight;
  tight.timeout = std::chrono::milliseconds(1);
  Client tight_client(tight);
  std::string got;
  Request stream;
  stream.url = peer.url("/stream");
  // Setting on_data is what makes this a stream. The trickle request had none, so the client's
  // limit held for it.
  stream.on_data = [&](std::string_view chunk) {
    got.append(chunk);
    return true;
  };
  auto streamed = tight_client.send(stream);
  ASSERT_TRUE(streamed.ok()) << streamed.error().message();
  EXPECT_EQ(got, "data: 0\n\ndata: 1\n\ndata: 2\n\n");
}

}  // namespace
