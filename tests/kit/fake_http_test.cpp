// Tests of the fake HTTP server: reply order, request log, routing, delays and event streams.
#include "kit/fake_http.hpp"

#include <curl/curl.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

// Runs a real HTTP server from the kit and checks both ends of each exchange: what a libcurl
// client gets back and what the server logged. fetch() makes one blocking transfer and returns a
// Fetched, so tests that must act while a request is open run it on a second thread and join that
// thread before reading its result. The two tests that destroy the server early first wait until
// it has seen the client, since otherwise nothing would be pending to cut short. Each test builds
// its own server, so routes and logs do not carry over.
struct Fetched {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  std::string content_type;
};

// libcurl may deliver a body in several pieces, so each call appends to the string given as
// CURLOPT_WRITEDATA. Returning fewer bytes than were passed in would abort the transfer with a
// write error.
size_t append(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// A plain libcurl transfer, as the application makes them.
Fetched fetch(const std::string& method, const std::string& url, const std::string& body = "",
              const std::vector<std::string>& headers = {}) {
  Fetched f;
  CURL* curl = curl_easy_init();
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // This changes only the method word of the request; the POSTFIELDS option below is what makes
  // libcurl send a body.
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (method != "GET") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    // The explicit size allows zero bytes inside the body. libcurl keeps only the pointer, so
    // `body` has to stay alive until the transfer ends.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &f.body);
  f.code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &f.status);
  // The string belongs to the curl handle, so it is copied before the cleanup below. It stays null
  // when the response had no Content-Type.
  char* ct = nullptr;
  curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &ct);
  if (ct != nullptr) f.content_type = ct;
  // The handle refers to this list during the transfer, so it can be freed only after
  // curl_easy_perform.
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return f;
}

TEST(KitFakeHttp, RepliesInOrderAndRepeatsTheLast) {
  kit::FakeHttpServer server;
  server.on("POST", "/v2/items",
            {kit::Reply::json(201, {{"id", 1}}), kit::Reply{503, "busy", {{"Retry-After", "3"}}}});

  struct Expected {
    long status;
    std::string body;
    std::string content_type;
  };
  // Two replies are scripted but three requests are sent: the third row expects the 503 again.
  const std::vector<Expected> expected = {
      {201, R"({"id":1})", "application/json"},
      {503, "busy", "text/plain"},
      {503, "busy", "text/plain"},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto f = fetch("POST", server.url() + "/v2/items", "{}");
    ASSERT_EQ(f.code, CURLE_OK) << curl_easy_strerror(f.code);
    EXPECT_EQ(f.status, expected[i].status) << "reply " << i;
    EXPECT_EQ(f.body, expected[i].body) << "reply " << i;
    // Parameters are cut off, so "text/plain; charset=utf-8" compares as "text/plain". Without a
    // ';' find() gives npos and substr() keeps the whole value.
    EXPECT_EQ(f.content_type.substr(0, f.content_type.find(';')), expected[i].content_type);
  }
  // The lower-case method must find requests sent as POST.
  EXPECT_EQ(server.requests_for("post", "/v2/items").size(), 3u);
}

TEST(KitFakeHttp, LogsTheRequestAsSent) {
  kit::FakeHttpServer server;
  // The route holds an encoded slash, which must match as written and not be decoded into a path
  // separator.
  server.on("PUT", "/v2/a%2Fb", kit::Reply{204});
  const auto f = fetch("PUT", server.url() + "/v2/a%2Fb?x=1&name=caf%C3%A9", R"({"k":"v"})",
                       {"Authorization: Bearer t0k", "Content-Type: application/json"});
  ASSERT_EQ(f.code, CURLE_OK);
  EXPECT_EQ(f.status, 204);

  const auto log = server.requests();
  ASSERT_EQ(log.size(), 1u);
  const auto& r = log[0];
  EXPECT_EQ(r.method, "PUT");
  EXPECT_EQ(r.path, "/v2/a%2Fb");
  EXPECT_EQ(r.target, "/v2/a%2Fb?x=1&name=caf%C3%A9");
  // Parameters are decoded, unlike path and target: caf%C3%A9 becomes "caf" and the bytes C3 A9.
  EXPECT_EQ(r.param("name"), "caf\xC3\xA9");
  EXPECT_EQ(r.header("authorization"), "Bearer t0k");
  // The client sent no such header, so the log must not contain one.
  EXPECT_FALSE(r.has_header("REMOTE_ADDR"));
  EXPECT_EQ(r.json(), nlohmann::json({{"k", "v"}}));
  // Looking up the decoded path finds nothing, because the log keeps %2F distinct from a slash.
  EXPECT_TRUE(server.requests_for("PUT", "/v2/a/b").empty());
}

TEST(KitFakeHttp, LogsMultipartParts) {
  kit::FakeHttpServer server;
  server.on("POST", "/upload", kit::Reply{200, "ok"});
  CURL* curl = curl_easy_init();
  curl_mime* mime = curl_mime_init(curl);
  curl_mimepart* part = curl_mime_addpart(mime);
  curl_mime_name(part, "file");
  curl_mime_filename(part, "diff.zip");
  curl_mime_type(part, "application/zip");
  curl_mime_data(part, "PK\x03\x04", 4);
  const auto url = server.url() + "/upload";
  std::string sink;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_MIMEPOST, mime);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  EXPECT_EQ(curl_easy_perform(curl), CURLE_OK);
  // The transfer reads from the mime structure, so it is released only once curl_easy_perform has
  // returned.
  curl_mime_free(mime);
  curl_easy_cleanup(curl);

  const auto log = server.requests_for("POST", "/upload");
  ASSERT_EQ(log.size(), 1u);
  const kit::Part* p = log[0].part("file");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->filename, "diff.zip");
  EXPECT_EQ(p->content_type, "application/zip");
  EXPECT_EQ(p->content, std::string("PK\x03\x04", 4));
}

TEST(KitFakeHttp, RoutesByExactPathThenLongestPrefix) {
  kit::FakeHttpServer server;
  server.on_prefix("GET", "/v2/", kit::Reply{200, "any"});
  server.on_prefix("GET", "/v2/projects/", kit::Reply{200, "project"});
  server.on("GET", "/v2/projects/special", kit::Reply{200, "exact"});
  server.on("GET", "/v2/echo", [](const kit::Request& r) {
    return kit::Reply{200, r.method + " " + r.param("q")};
  });
  // Registering the same method and path twice leaves the later reply in force.
  server.on("GET", "/v2/replaced", kit::Reply{200, "old"});
  server.on("GET", "/v2/replaced", kit::Reply{200, "new"});
  server.on("GET", "/v2/throws", [](const kit::Request&) -> kit::Reply {
    throw std::runtime_error("boom");
  });

  struct Case {
    std::string method;
    std::string target;
    long status;
    std::string body;  // substring
  };
  // "/v2/projects" has no trailing slash, so it misses the prefix "/v2/projects/" and falls back
  // to "/v2/". The POST row shows that an exact path scripted for GET does not answer another
  // method.
  const std::vector<Case> cases = {
      {"GET", "/v2/projects/special", 200, "exact"},
      {"GET", "/v2/projects/other", 200, "project"},
      {"GET", "/v2/projects", 200, "any"},
      {"GET", "/v2/echo?q=hi", 200, "GET hi"},
      {"GET", "/v2/replaced", 200, "new"},
      {"GET", "/v2/throws", 500, "boom"},
      {"POST", "/v2/projects/special", 404, "no scripted reply for POST /v2/projects/special"},
      {"GET", "/elsewhere", 404, "no scripted reply for GET /elsewhere"},
  };
  for (const auto& c : cases) {
    const auto f = fetch(c.method, server.url() + c.target);
    ASSERT_EQ(f.code, CURLE_OK) << c.target;
    EXPECT_EQ(f.status, c.status) << c.method << " " << c.target;
    EXPECT_NE(f.body.find(c.body), std::string::npos) << c.target << ": " << f.body;
  }
  // Unscripted requests are logged like any other.
  EXPECT_EQ(server.requests_for("GET", "/elsewhere").size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(fetch("GET", server.url() + "/nowhere").body).count("error"), 1u);

  // Replaces the 404 that unmatched requests got above.
  server.set_default(418, R"({"error":"teapot"})");
  const auto f = fetch("DELETE", server.url() + "/anything");
  EXPECT_EQ(f.status, 418);
  EXPECT_EQ(f.body, R"({"error":"teapot"})");
  EXPECT_EQ(f.content_type.substr(0, 16), "application/json");
}

TEST(KitFakeHttp, WaitsForRequests) {
  kit::FakeHttpServer server;
  server.on("GET", "/ping", kit::Reply{200, "pong"});
  // No client has started yet, so the wait must run out its 50 ms and report false.
  EXPECT_FALSE(server.wait_for_requests(1, std::chrono::milliseconds(50)));
  std::thread client([&] { fetch("GET", server.url() + "/ping"); });
  EXPECT_TRUE(server.wait_for_requests("GET", "/ping", 1));
  client.join();
  EXPECT_FALSE(server.wait_for_requests("GET", "/other", 1, std::chrono::milliseconds(50)));
}

TEST(KitFakeHttp, StoppingCutsADelayedReplyShort) {
  auto server = std::make_unique<kit::FakeHttpServer>();
  server->on("GET", "/slow", kit::Reply{200, "late", {}, std::chrono::minutes(10)});
  Fetched f;
  // The URL is copied into the lambda because the server object is destroyed while this thread may
  // still be running.
  std::thread client([&, url = server->url()] { f = fetch("GET", url + "/slow"); });
  // The request has to count as received while its reply is still held back by the ten-minute
  // delay.
  ASSERT_TRUE(server->wait_for_requests(1));
  server.reset();  // hangs here if the delay is not cut short
  client.join();
}

// Reads an event stream until the server ends it.
struct StreamClient {
  std::string url;
  Fetched result;
  std::thread thread;
  // The thread starts in the body, after all members are built, and writes to this object through
  // `this`. The object must therefore stay in place, and join() must be called before it is
  // destroyed, since destroying a joinable std::thread terminates the program.
  explicit StreamClient(std::string u) : url(std::move(u)) {
    thread = std::thread([this] { result = fetch("GET", url); });
  }
  void join() { thread.join(); }
};

TEST(KitFakeHttp, EventStreamPushAndClose) {
  kit::FakeHttpServer server;
  auto stream = server.sse("/v2/events");

  StreamClient first(server.url() + "/v2/events");
  ASSERT_TRUE(stream.wait_connected());
  // Text with a newline becomes one data: line for each line; an empty event name, as in the next
  // push, leaves out the event: line.
  stream.push("change", "line one\nline two");
  stream.push("", "{}");
  stream.push_raw(": keep-alive\n\n");
  stream.close();
  first.join();
  EXPECT_EQ(first.result.code, CURLE_OK);
  EXPECT_EQ(first.result.status, 200);
  EXPECT_EQ(first.result.content_type, "text/event-stream");
  EXPECT_EQ(first.result.body,
            "event: change\ndata: line one\ndata: line two\n\n"
            "data: {}\n\n"
            ": keep-alive\n\n");

  // Frames scripted before the client comes back go to the new stream.
  stream.push("again", "x");
  stream.close();
  // The close() above was also made before this client connected; it must apply to the new stream,
  // or the join below would never return. The body must hold none of the first stream's frames.
  StreamClient second(server.url() + "/v2/events");
  second.join();
  EXPECT_EQ(second.result.body, "event: again\ndata: x\n\n");
  EXPECT_EQ(stream.connections(), 2);
  EXPECT_EQ(server.requests_for("GET", "/v2/events").size(), 2u);
}

TEST(KitFakeHttp, StopsWithAStreamStillOpen) {
  auto server = std::make_unique<kit::FakeHttpServer>();
  auto stream = server->sse("/events");
  StreamClient client(server->url() + "/events");
  ASSERT_TRUE(stream.wait_connected());
  server.reset();  // hangs here if the open stream keeps a worker busy
  client.join();
  EXPECT_TRUE(client.result.body.empty());
}

}  // namespace
