// Tests of the cloud event stream: parsing, buffering, routing, reconnects, refresh, silence.
#include "kit/eventually.hpp"
#include "kit/log_capture.hpp"
#include "quorrel/sse_listener.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kit/fake_http.hpp"
#include "kit/temp_home.hpp"
#include "quorrel/channels.hpp"
#include "quorrel/services/api/cloud_fixture.hpp"
#include "quorrel/services/repo/repo_service.hpp"
#include "quorrel/state.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using quorrel::services::repo::Project;
using quorrel::services::repo::RepoService;
using quorrel::sse_listener::Clock;
using quorrel::sse_listener::EventBuffer;
using quorrel::sse_listener::ListenerOptions;
using quorrel::sse_listener::parse_sse_data;
using Channel = support::Broadcast<json>;

const std::string kEvents = "/v2/sse/events";

// One "data: " frame of a server event, as the cloud service writes it.
std::string frame(const json& message) {
  return "data: " + json{{"message", message}}.dump() + "\n\n";
}

// Waits for the next event; the limit is generous because a loaded machine is slow, and a
// missing event is a failed expectation, never a throw.
json next(Channel::Receiver& rx) {
  auto got = rx.recv_for(60s);
  EXPECT_TRUE(got.ok()) << "nothing arrived";
  return got.ok() ? *got.value : json();
}
std::string next_type(Channel::Receiver& rx) {
  const json event = next(rx);
  return event.is_object() ? event.value("type", "") : "<nothing>";
}
bool nothing_waiting(Channel::Receiver& rx) { return rx.try_recv().is(support::RecvError::empty); }

// ---- parsing and buffering -------------------------------------------------------------------

TEST(SseParse, ReadsOnlyDataLinesWithValidJson) {
  struct Case {
    std::string line;
    std::optional<json> want;
  };
  const std::vector<Case> cases = {
      {R"(data: {"message":{"type":"lock.acquired"}})",
       json{{"message", {{"type", "lock.acquired"}}}}},
      {"data: {\"a\":1}\r", json{{"a", 1}}},  // CRLF line ending
      {"data: [1,2]", json::array({1, 2})},
      {R"(data:{"a":1})", std::nullopt},  // no space after the colon
      {"data:  {\"a\":1}", json{{"a", 1}}},
      {"data: {not json", std::nullopt},
      {"data: ", std::nullopt},
      {"event: lock.acquired", std::nullopt},
      {"id: 7", std::nullopt},
      {": keep-alive", std::nullopt},
      {"", std::nullopt},
      {" data: {\"a\":1}", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_sse_data(c.line), c.want) << c.line;
  }
}

std::vector<std::string> drain(EventBuffer& buffer) {
  std::vector<std::string> out;
  while (auto event = buffer.next_event()) out.push_back(*event);
  return out;
}

// Wherever the byte stream is cut, the same events come out: none is handed out before its
// separator, and a character cut in half is joined before it is decoded.
TEST(SseRoute, NamespaceRules) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"intent:created", "intent"}, {"my-ext_2:x", "my-ext_2"}, {"ünï:x", "ünï"},
      {"intent", std::nullopt},     {":x", std::nullopt},       {"intent:", std::nullopt},
      {"a b:c", std::nullopt},      {"a.b:c", std::nullopt},    {"\xff:c", std::nullopt},
      // Letters of any length of sequence; nothing that is not well-formed UTF-8: a cut
      // sequence, an overlong "a", a surrogate.
      {"日本:x", "日本"},           {"\xf0\x9d\x92\x9c:x", "\xf0\x9d\x92\x9c"},
      {"\xc3:x", std::nullopt},     {"\xc1\xa1:x", std::nullopt},   {"\xed\xa0\x80:x", std::nullopt},
  };
  for (const auto& [type, ns] : cases) EXPECT_EQ(quorrel::sse_listener::sse_namespace(type), ns) << type;
}

TEST(SseEventBuffer, GivesTheSameEventsWhereverTheStreamIsCut) {
  const std::string stream =
      "data: {\"t\":\"日本\"}\n\n"
      "event: x\r\ndata: {\"t\":\"é\"}\r\n\r\n"
      "data: 1\ndata: 2\n\n"
      "data: {\"t\":\"tail\"}\n";  // not complete yet
  const std::vector<std::string> want = {"data: {\"t\":\"日本\"}",
                                         "event: x\r\ndata: {\"t\":\"é\"}\r", "data: 1\ndata: 2"};
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    EventBuffer buffer(1 << 20);
    buffer.append(std::string_view(stream).substr(0, cut));
    auto got = drain(buffer);
    buffer.append(std::string_view(stream).substr(cut));
    for (auto& e : drain(buffer)) got.push_back(e);
    EXPECT_EQ(got, want) << "cut at byte " << cut;
  }
  // One byte at a time.
  EventBuffer buffer(1 << 20);
  std::vector<std::string> got;
  for (char c : stream) {
    buffer.append(std::string_view(&c, 1));
    for (auto& e : drain(buffer)) got.push_back(e);
  }
  EXPECT_EQ(got, want);
}

// The stream stays open while the user is signed in: once a large event is handed out, the
// room it took is not kept for the life of the connection.
TEST(SseEventBuffer, GivesBackTheRoomOfALargeEventOnceItIsHandedOut) {
  const std::string large = "data: \"" + std::string(4 << 20, 'x') + "\"";
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::size_t events;
    std::string left;  // the unfinished event that stays buffered
  };
  const std::vector<Case> cases = {
      {"one large event", {large + "\n\n"}, 1, ""},
      {"large event in pieces", {large.substr(0, 1000), large.substr(1000), "\n\n"}, 1, ""},
      {"the start of the next event stays", {large + "\n\ndata: 1"}, 1, "data: 1"},
      {"two large events", {large + "\n\n" + large + "\n\n"}, 2, ""},
  };
  for (const auto& c : cases) {
    EventBuffer buffer(8 << 20);
    std::size_t events = 0;
    for (const auto& chunk : c.chunks) {
      buffer.append(chunk);
      events += drain(buffer).size();
    }
    EXPECT_EQ(events, c.events) << c.name;
    EXPECT_LT(buffer.held_bytes(), std::size_t{64 * 1024}) << c.name;
    if (!c.left.empty()) {
      buffer.append("\n\n");
      EXPECT_EQ(drain(buffer), std::vector<std::string>{c.left}) << c.name;
    }
  }
}

TEST(SseEventBuffer, ReplacesInvalidBytesAndReportsAnEventThatNeverEnds) {
  EventBuffer buffer(16);
  buffer.append("data: \xff\xfe\n\n");
  EXPECT_EQ(drain(buffer), std::vector<std::string>{"data: \xEF\xBF\xBD\xEF\xBF\xBD"});
  EXPECT_FALSE(buffer.over_limit());

  buffer.append(std::string(16, 'x'));
  EXPECT_TRUE(drain(buffer).empty());
  EXPECT_FALSE(buffer.over_limit()) << "at the limit is still allowed";
  buffer.append("x");
  EXPECT_TRUE(drain(buffer).empty());
  EXPECT_TRUE(buffer.over_limit());
}

// ---- the listener against a fake cloud ---------------------------------------------------------

// A signed-in client, a registry, the two channels with a reader each, and the listener on a
// thread of its own with recorded back-off waits.
class SseListenerTest : public cloud_test::CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    stream.emplace(cloud.sse(kEvents));
    repo = std::make_shared<RepoService>(nullptr, nullptr, nullptr, nullptr, api, 60000ms, 30000ms);
    sync_rx = sync_tx.subscribe();
    ext_rx = ext_tx.subscribe();
    options.signed_out_poll = 50ms;
    options.sleep = [this](const std::stop_token& stop, Clock::duration d) {
      std::lock_guard lock(mu);
      sleeps.push_back(std::chrono::duration_cast<std::chrono::seconds>(d));
      return !stop.stop_requested();
    };
    options.upload = [this](const std::string& id) {
      std::lock_guard lock(mu);
      uploads.push_back(id);
      return support::ok_status();
    };
  }

  void start() {
    listener = std::jthread([this, opts = options](std::stop_token stop) {
      quorrel::sse_listener::start_sse_listener(api, repo, ext_tx, sync_tx, opts, std::move(stop));
    });
  }

  void TearDown() override {
    listener.request_stop();
    if (listener.joinable()) listener.join();
  }

  std::vector<std::string> auth_headers() const {
    std::vector<std::string> out;
    for (const auto& r : cloud.requests_for("GET", kEvents))
      out.push_back(r.header("Authorization"));
    return out;
  }
  std::vector<std::chrono::seconds> recorded_sleeps() {
    std::lock_guard lock(mu);
    return sleeps;
  }
  std::vector<std::string> recorded_uploads() {
    std::lock_guard lock(mu);
    return uploads;
  }

  std::optional<kit::SseStream> stream;
  std::shared_ptr<RepoService> repo;
  Channel sync_tx{quorrel::channels::SSE_SYNC_CAPACITY};
  Channel ext_tx{quorrel::channels::SSE_EXTENSION_CAPACITY};
  Channel::Receiver sync_rx;
  Channel::Receiver ext_rx;
  ListenerOptions options;
  std::mutex mu;
  std::vector<std::chrono::seconds> sleeps;
  std::vector<std::string> uploads;
  std::jthread listener;  // last: stopped and joined before the rest goes
};

TEST_F(SseListenerTest, RoutesEventsByTypeInArrivalOrder) {
  sign_in();
  start();
  ASSERT_TRUE(stream->wait_connected());
  EXPECT_EQ(auth_headers(), std::vector<std::string>{"Bearer access-1"});
  const auto req = cloud.requests_for("GET", kEvents).at(0);
  EXPECT_EQ(req.header("Accept"), "text/event-stream");
  EXPECT_EQ(req.header("Cache-Control"), "no-cache");

  const json ext_event = {{"type", "myext:thing"}, {"payload", {{"n", 1}, {"list", {1, 2}}}}};
  stream->push_raw(frame({{"type", "lock.acquired"}, {"origin", "o"}}));
  stream->push_raw(frame(ext_event));
  stream->push_raw(frame({{"type", "sse:x"}}));            // own namespace: dropped
  stream->push_raw(frame({{"type", "intent.archived"}}));  // unlisted: dropped
  stream->push_raw(
      frame({{"type", "csha:ready"}, {"origin", "nowhere"}, {"cSHA", {{"sha", "abc"}}}}));
  stream->push_raw("data: {\"type\":\"lock.released\"}\n\n");     // no `message`
  stream->push_raw("data: {\"message\":\"lock.released\"}\n\n");  // `message` not an object
  stream->push_raw("event: decision\ndata: {\"message\":{\"type\":\"decision.recorded\"}}\n\n");
  stream->push("", json{{"message", {{"type", "orchestration:conflicts-detected"}}}}.dump());
  stream->push_raw(frame({{"type", "zz:end"}}));

  EXPECT_EQ(next(ext_rx), ext_event);
  EXPECT_EQ(next_type(ext_rx), "orchestration:conflicts-detected");
  EXPECT_EQ(next_type(ext_rx), "zz:end");
  EXPECT_EQ(next(sync_rx), (json{{"type", "lock.acquired"}, {"origin", "o"}}));
  EXPECT_EQ(next_type(sync_rx), "decision.recorded");
  EXPECT_TRUE(nothing_waiting(sync_rx));
  EXPECT_TRUE(nothing_waiting(ext_rx));
  EXPECT_TRUE(recorded_uploads().empty());
}

TEST_F(SseListenerTest, EventsSplitAcrossChunksArriveWholeAndInOrder) {
  sign_in();
  start();
  ASSERT_TRUE(stream->wait_connected());

  // Three events in one chunk.
  stream->push_raw(frame({{"type", "a:1"}}) + frame({{"type", "a:2"}}) + frame({{"type", "a:3"}}));
  // One event over two chunks, cut inside a character, and a second one after it.
  const std::string text = frame({{"type", "a:4"}, {"text", "日本 é"}}) + frame({{"type", "a:5"}});
  const std::size_t cut = text.find("日") + 1;
  stream->push_raw(text.substr(0, cut));
  stream->push_raw(text.substr(cut));

  for (const std::string want : {"a:1", "a:2", "a:3"}) EXPECT_EQ(next_type(ext_rx), want);
  EXPECT_EQ(next(ext_rx), (json{{"type", "a:4"}, {"text", "日本 é"}}));
  EXPECT_EQ(next_type(ext_rx), "a:5");
}

TEST_F(SseListenerTest, StreamClosedByTheServerIsReportedAndResyncedAfterReconnect) {
  kit::LogCapture log;
  sign_in();
  start();
  ASSERT_TRUE(stream->wait_connected(1));
  EXPECT_TRUE(nothing_waiting(sync_rx)) << "no resync on the first connection";

  stream->close();
  EXPECT_EQ(next_type(ext_rx), "sse:disconnected");
  ASSERT_TRUE(stream->wait_connected(2));
  EXPECT_EQ(next(sync_rx), (json{{"type", "intent.resync"}, {"origin", ""}}));
  EXPECT_EQ(next_type(ext_rx), "sse:resync");
  EXPECT_EQ(recorded_sleeps(), std::vector<std::chrono::seconds>{1s});
  EXPECT_EQ(log.matching("[metric] sse:reconnect:gap_seconds value=").size(), 1u);

  // A stream lost after a good connection is retried after the starting wait again.
  stream->close();
  EXPECT_EQ(next_type(ext_rx), "sse:disconnected");
  ASSERT_TRUE(stream->wait_connected(3));
  EXPECT_EQ(next_type(ext_rx), "sse:resync");
  EXPECT_EQ(recorded_sleeps(), (std::vector<std::chrono::seconds>{1s, 1s}));
}

TEST_F(SseListenerTest, RefusedAsUnauthorisedBacksOffAndRefreshesBeforeEachRetry) {
  cloud.on("GET", kEvents, kit::Reply::json(401, {{"error", "Please authenticate"}}));
  cloud.on("POST", "/v2/auth/refresh-tokens",
           std::vector<kit::Reply>{
               kit::Reply::json(200, cloud_test::auth_reply("access-2", "refresh-2")),
               kit::Reply::json(200, cloud_test::auth_reply("access-3", "refresh-3"))});
  // The third wait ends the run, as a stop would.
  options.sleep = [this](const std::stop_token&, Clock::duration d) {
    std::lock_guard lock(mu);
    sleeps.push_back(std::chrono::duration_cast<std::chrono::seconds>(d));
    return sleeps.size() < 3;
  };
  sign_in();
  start();
  listener.join();

  EXPECT_EQ(recorded_sleeps(), (std::vector<std::chrono::seconds>{1s, 2s, 4s}));
  std::vector<std::string> order;
  for (const auto& r : cloud.requests()) order.push_back(r.method + " " + r.path);
  EXPECT_EQ(order, (std::vector<std::string>{"GET /v2/sse/events", "POST /v2/auth/refresh-tokens",
                                             "GET /v2/sse/events", "POST /v2/auth/refresh-tokens",
                                             "GET /v2/sse/events"}));
  EXPECT_EQ(auth_headers(),
            (std::vector<std::string>{"Bearer access-1", "Bearer access-2", "Bearer access-3"}));
  EXPECT_TRUE(api->is_authenticated());
  // The refreshed tokens were kept in the store.
  EXPECT_EQ(stored()["auth"]["tokens"]["access"]["token"], "access-3");
  EXPECT_TRUE(nothing_waiting(ext_rx)) << "no stream was ever open";
}

// A loopback port that nothing listens on: bound once by the system's choice, then let go.
int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Only a refusal with status 401 makes the next attempt refresh first: not a 403, and not a
// failure whose text merely holds "401" (here in the address it could not reach).
TEST_F(SseListenerTest, OnlyARefusalWithStatus401RefreshesBeforeTheNextAttempt) {
  struct Case {
    std::string name;
    std::string base;
  };
  cloud.on("GET", "/forbidden/v2/sse/events", kit::Reply::json(403, {{"error", "Forbidden"}}));
  const std::vector<Case> cases = {
      {"unreachable", "http://127.0.0.1:" + std::to_string(closed_port()) + "/api401/v2"},
      {"forbidden", cloud.url() + "/forbidden/v2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kit::LogCapture log;
    auto client_options = cloud_test::CloudTest::options();
    client_options.base_url = c.base;
    api = quorrel::services::api::ApiService::create(store, client_options);
    options.sleep = [this](const std::stop_token&, Clock::duration d) {
      std::lock_guard lock(mu);
      sleeps.push_back(std::chrono::duration_cast<std::chrono::seconds>(d));
      return sleeps.size() % 2 == 1;
    };
    sign_in();
    start();
    listener.join();
    EXPECT_EQ(log.count("SSE: Connection failed: "), 2u);
    EXPECT_EQ(log.count("SSE: Refreshing token before reconnect"), 0u);
    EXPECT_EQ(refresh_count(), 0u);
  }
}

TEST_F(SseListenerTest, OtherRefusalsBackOffWithoutRefreshingUpToTheCap) {
  cloud.on("GET", kEvents, kit::Reply::json(503, {{"error", "busy"}}));
  options.sleep = [this](const std::stop_token&, Clock::duration d) {
    std::lock_guard lock(mu);
    sleeps.push_back(std::chrono::duration_cast<std::chrono::seconds>(d));
    return sleeps.size() < 9;
  };
  sign_in();
  start();
  listener.join();
  EXPECT_EQ(recorded_sleeps(),
            (std::vector<std::chrono::seconds>{1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s}));
  EXPECT_EQ(refresh_count(), 0u);
}

// The silence limit runs on the injected clock: 89 s keep the stream, the time spent
// handling an event does not count, 90 s after the last handling drop it.
TEST_F(SseListenerTest, SilenceLimitCountsFromTheEndOfTheLastHandling) {
  kit::LogCapture log;
  auto offset = std::make_shared<std::atomic<std::int64_t>>(0);  // seconds
  auto reads = std::make_shared<std::atomic<int>>(0);
  const auto base = Clock::now();
  options.now = [=] {
    ++*reads;
    return base + std::chrono::seconds(offset->load());
  };
  // The clock leaps here where time would pass: those leaps are no wake.
  options.wake_gap = std::chrono::hours(24);
  options.upload = [this, offset](const std::string& id) {
    *offset += 200;  // a long upload
    std::lock_guard lock(mu);
    uploads.push_back(id);
    return support::ok_status();
  };
  repo->add_project_sync(Project("p1", "app", "/work/app", "git@github.com:team/app.git"));
  // Two clock reads after a change: at least one of them is the stream's silence check.
  auto polled = [&] {
    const int seen = reads->load();
    return kit::eventually([&] { return reads->load() >= seen + 2; });
  };

  sign_in();
  start();
  ASSERT_TRUE(
      kit::eventually([&] { return log.matching("SSE: Connected, listening for events").size() == 1; }));
  *offset = 89;
  ASSERT_TRUE(polled());
  EXPECT_TRUE(nothing_waiting(ext_rx));

  stream->push_raw(frame({{"type", "csha:ready"},
                          {"origin", "git@github.com:team/app.git"},
                          {"cSHA", {{"sha", std::string(40, 'c')}}}}));
  ASSERT_TRUE(kit::eventually([&] { return recorded_uploads().size() == 1; }));
  ASSERT_TRUE(polled());
  EXPECT_EQ(*offset, 289);
  EXPECT_TRUE(nothing_waiting(ext_rx));
  EXPECT_EQ(stream->connections(), 1);

  *offset = 289 + 90;
  EXPECT_EQ(next_type(ext_rx), "sse:disconnected");
  EXPECT_EQ(log.matching("SSE: No data within 90s (heartbeat missed) — reconnecting").size(), 1u);
  EXPECT_TRUE(stream->wait_connected(2));
}

// A stop of the process (the monotonic clock leaps between two looks at the stream) or a sleep
// of the machine (the boot clock runs ahead of the monotonic one) may have killed the stream
// unseen: it is opened again at once, without waiting for the silence limit or a back-off,
// even when bytes that waited in the socket arrive first.
TEST_F(SseListenerTest, AWakeOpensTheStreamAgainAtOnce) {
  kit::LogCapture log;
  auto mono = std::make_shared<std::atomic<std::int64_t>>(0);  // seconds
  auto slept = std::make_shared<std::atomic<std::int64_t>>(0);
  const auto base = Clock::now();
  options.now = [=] { return base + std::chrono::seconds(mono->load()); };
  options.boot_now = [=] { return std::chrono::seconds(mono->load() + slept->load()); };
  sign_in();
  start();
  ASSERT_TRUE(stream->wait_connected(1));

  struct Leap {
    const char* label;
    int stopped;  // seconds the process stood still
    int asleep;   // seconds the machine slept
    bool bytes_waiting;
  };
  const std::vector<Leap> leaps = {
      {"process stopped for 60 s", 60, 0, false},
      {"process stopped for 60 s, a heartbeat waiting", 60, 0, true},
      {"process stopped for 100 s, a heartbeat waiting", 100, 0, true},
      {"machine asleep for 100 s", 0, 100, false},
      {"machine asleep, a heartbeat waiting", 0, 100, true},
  };
  int connections = 1;
  for (const auto& l : leaps) {
    SCOPED_TRACE(l.label);
    ASSERT_TRUE(kit::eventually(
        [&] { return log.matching("SSE: Connected, listening for events").size() == std::size_t(connections); }));
    *slept += l.asleep;
    *mono += l.stopped;
    if (l.bytes_waiting) stream->push_raw(": heartbeat\n\n");
    ++connections;
    EXPECT_TRUE(stream->wait_connected(connections));
    EXPECT_EQ(next(sync_rx), (json{{"type", "intent.resync"}, {"origin", ""}}));
  }
  EXPECT_TRUE(recorded_sleeps().empty());
  EXPECT_EQ(log.count("SSE: No data within"), 0u);
}

// The wait before the next attempt ends once a cloud call is answered again after calls that got
// no answer: the stream comes back with the cloud, not a back-off step after it.
TEST_F(SseListenerTest, TheCloudsReturnCutsTheWaitBeforeTheNextAttemptShort) {
  kit::LogCapture log;
  cloud.on("GET", kEvents, kit::Reply::json(503, {{"error", "busy"}}));
  cloud.on("GET", "/v2/status", kit::Reply::json(200, {{"ok", true}}));
  options.sleep = nullptr;
  options.backoff_start = std::chrono::hours(1);
  options.backoff_cap = std::chrono::hours(1);
  sign_in();
  start();
  ASSERT_TRUE(cloud.wait_for_requests("GET", kEvents, 1));

  // The network goes: a call gets no answer. Then it is back, and so is the stream.
  support::http::Request lost;
  lost.url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/v2/status";
  ASSERT_FALSE(api->client().send(lost).ok());
  stream.emplace(cloud.sse(kEvents));
  ASSERT_TRUE(api->make_authenticated_request("GET", "/status").ok());
  EXPECT_TRUE(stream->wait_connected(1));
  EXPECT_EQ(log.count("SSE: The cloud answers again"), 1u);
}

TEST_F(SseListenerTest, EventThatOutgrowsTheBufferDropsTheConnection) {
  options.max_buffer_bytes = 64;
  sign_in();
  start();
  ASSERT_TRUE(stream->wait_connected());
  stream->push_raw(frame({{"type", "a:fits"}}));
  EXPECT_EQ(next_type(ext_rx), "a:fits");
  stream->push_raw("data: {\"message\":{\"type\":\"a:big\",\"x\":\"" + std::string(100, 'x'));
  EXPECT_EQ(next_type(ext_rx), "sse:disconnected");
  EXPECT_TRUE(stream->wait_connected(2));
}

// An event nested far deeper than any message may be is dropped unread; the stream goes on
// and the events after it reach the extensions.
TEST_F(SseListenerTest, DeeplyNestedEventsAreDroppedAndTheStreamGoesOn) {
  sign_in();
  start();
  ASSERT_TRUE(stream->wait_connected());
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  stream->push_raw("data: {\"message\":{\"type\":\"myext:deep\",\"payload\":" + deep + "}}\n\n");
  stream->push_raw("data: {\"message\":" + deep + "}\n\n");
  stream->push_raw(frame({{"type", "myext:after"}}));
  EXPECT_EQ(next_type(ext_rx), "myext:after");
  EXPECT_TRUE(nothing_waiting(ext_rx));
}

// Who is signed in decides which stream is open: none while signed out, the stream closes
// at a sign-out, and each sign-in reconnects with its own token.
TEST_F(SseListenerTest, FollowsSignInSignOutAndAChangeOfUser) {
  kit::LogCapture log;
  start();
  std::this_thread::sleep_for(200ms);  // several signed-out polls
  EXPECT_TRUE(cloud.requests().empty());

  sign_in();
  ASSERT_TRUE(stream->wait_connected(1));
  // The server has the connection before the listener has read its reply; a sign-out before
  // that is a failed connection, which ends no stream.
  ASSERT_TRUE(
      kit::eventually([&] { return log.matching("SSE: Connected, listening for events").size() == 1; }));

  api->force_logout_on_auth_failure();
  EXPECT_EQ(next_type(ext_rx), "sse:disconnected");

  api->set_auth(cloud_test::auth_response("access-2", "refresh-2"));
  ASSERT_TRUE(stream->wait_connected(2));
  EXPECT_EQ(next_type(sync_rx), "intent.resync");
  EXPECT_EQ(next_type(ext_rx), "sse:resync");

  // Another user signs in without a sign-out in between.
  auto other = quorrel::services::api::AuthResponse::from_json(
      cloud_test::auth_reply("access-3", "refresh-3", 1h, "bo@example.com"));
  ASSERT_TRUE(other.ok());
  api->set_auth(std::move(other).value());
  EXPECT_EQ(next_type(ext_rx), "sse:disconnected");
  ASSERT_TRUE(stream->wait_connected(3));
  EXPECT_EQ(auth_headers(),
            (std::vector<std::string>{"Bearer access-1", "Bearer access-2", "Bearer access-3"}));
}

// ---- csha:ready ------------------------------------------------------------------------------

TEST_F(SseListenerTest, CshaReadyStoresTheShaAndUploadsTheMatchingProject) {
  repo->add_project_sync(Project("p1", "app", "/work/app", "git@github.com:Team/App.git"));
  repo->add_project_sync(Project("p2", "other", "/work/other", "https://gitlab.com/x/other.git"));
  repo->add_project_sync(Project("p3", "local", "/work/local", ""));

  struct Case {
    std::string name;
    json message;
    std::optional<std::string> project;  // the project that gets the sha and the upload
  };
  const std::vector<Case> cases = {
      {"ssh form", {{"origin", "git@github.com:Team/App.git"}, {"cSHA", {{"sha", std::string(40, '1')}}}}, "p1"},
      {"web form, other case",
       {{"origin", "https://GitHub.com/team/APP"}, {"cSHA", {{"sha", std::string(40, '2')}}}},
       "p1"},
      {"ssh form of a web remote",
       {{"origin", "git@gitlab.com:X/Other.git"}, {"cSHA", {{"sha", std::string(40, '3')}}}},
       "p2"},
      {"unknown origin",
       {{"origin", "git@github.com:team/nope.git"}, {"cSHA", {{"sha", std::string(40, '4')}}}},
       std::nullopt},
      {"no origin", {{"cSHA", {{"sha", std::string(40, '5')}}}}, std::nullopt},
      {"missing sha",
       {{"origin", "git@github.com:Team/App.git"}, {"cSHA", json::object()}},
       std::nullopt},
      {"sha not text",
       {{"origin", "git@github.com:Team/App.git"}, {"cSHA", {{"sha", 7}}}},
       std::nullopt},
      {"no cSHA", {{"origin", "git@github.com:Team/App.git"}}, std::nullopt},
      {"sha that is no commit id",
       {{"origin", "git@github.com:Team/App.git"}, {"cSHA", {{"sha", "--output=x"}}}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = recorded_uploads().size();
    json message = c.message;
    message["type"] = "csha:ready";
    quorrel::sse_listener::handle_csha_ready(*repo, message, options.upload);
    const auto uploads_now = recorded_uploads();
    if (c.project) {
      ASSERT_EQ(uploads_now.size(), before + 1);
      EXPECT_EQ(uploads_now.back(), *c.project);
      EXPECT_EQ(repo->get_project(*c.project)->csha, message["cSHA"]["sha"].get<std::string>());
    } else {
      EXPECT_EQ(uploads_now.size(), before);
    }
  }
  EXPECT_EQ(repo->get_project("p1")->csha, std::string(40, '2'));
  EXPECT_EQ(repo->get_project("p2")->csha, std::string(40, '3'));
  EXPECT_EQ(repo->get_project("p3")->csha, std::nullopt);
}

TEST_F(SseListenerTest, FailedUploadAfterCshaReadyIsOnlyAWarning) {
  kit::LogCapture log;
  repo->add_project_sync(Project("p1", "app", "/work/app", "git@github.com:team/app.git"));
  const json message = {
      {"type", "csha:ready"}, {"origin", "git@github.com:team/app.git"}, {"cSHA", {{"sha", std::string(40, '1')}}}};
  quorrel::sse_listener::handle_csha_ready(*repo, message, [](const std::string&) {
    return support::Status(support::Error("Diff service not available"));
  });
  EXPECT_EQ(repo->get_project("p1")->csha, std::string(40, '1'));
  EXPECT_EQ(log.matching("SSE: Failed to upload diffs after csha:ready: Diff service not available")
                .size(),
            1u);
}

// ---- the engine's background task -----------------------------------------------------------

TEST(SseListenerTask, EngineStartsTheListenerWhenSignedInAndStopsItWithTheState) {
  kit::TempHome home;
  kit::FakeHttpServer cloud;
  auto stream = cloud.sse(kEvents);
  auto config = quorrel::config::Config::make_default();
  config.api_url = cloud.url() + "/v2";
  auto created = quorrel::state::QuorrelState::create(config);
  ASSERT_TRUE(created.ok()) << created.error().chain();
  auto state = std::move(created).value();
  state->api->set_auth(cloud_test::auth_response("access-1", "refresh-1"));
  auto ext_rx = state->sse_extension_tx.subscribe();

  state->start_periodic_sync();
  ASSERT_TRUE(stream.wait_connected());
  EXPECT_EQ(cloud.requests_for("GET", kEvents).at(0).header("Authorization"), "Bearer access-1");
  ASSERT_TRUE(kit::eventually([&] {
    auto names = state->timers->names();
    return std::find(names.begin(), names.end(), "sse_listener") != names.end();
  }));
  stream.push_raw(frame({{"type", "myext:ping"}}));
  EXPECT_EQ(next_type(ext_rx), "myext:ping");

  // Ends although the stream stays open on the server's side.
  state.reset();
}

}  // namespace
