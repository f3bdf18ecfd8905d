// Tests of the local socket server: the socket, handshakes, ids, connection and line limits, peers.
#include "tovik/ipc_server.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/paths.hpp"
#include "kit/eventually.hpp"
#include "kit/gate.hpp"
#include "kit/temp_home.hpp"
#include "support/workers.hpp"
#include "tovik/socket_peer.hpp"
#include "tovik/socket_server.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using socket_test::eventually;
using socket_test::Peer;
using socket_test::SocketServer;
using tovik::ipc_server::TovikIPCServer;

// A connection to the socket made in a forked child: nothing here allocates, since another
// thread may have held malloc's lock at the fork. -1 when it cannot connect.
int connect_in_child(const char* path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  const timeval wait_limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait_limit, sizeof wait_limit);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  return fd;
}

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST_F(SocketServer, SocketFolderAndSocketArePrivate) {
  start();
  EXPECT_EQ(mode_of(socket_path().parent_path()), 0700u);
  EXPECT_EQ(mode_of(socket_path()), 0600u);
}

TEST_F(SocketServer, EditorIdsAreCountedPerTypeAndNeverReused) {
  start();
  struct Case {
    json client_type;  // null: no clientType at all
    std::string id;
  };
  const std::vector<Case> cases = {
      {"vscode", "vscode-1"}, {"vscode", "vscode-2"}, {"VSCode", "VSCode-1"},
      {nullptr, "unknown-1"}, {42, "unknown-2"},      {"", "-1"},
      {"my-tool", "my-tool-1"},
  };
  std::vector<std::unique_ptr<Peer>> peers;
  for (const auto& c : cases) {
    auto peer = std::make_unique<Peer>(socket_path());
    json data = json::object();
    if (!c.client_type.is_null()) data["clientType"] = c.client_type;
    peer->send_json({{"action", "handshake"}, {"data", data}, {"domain", "system"}});
    const auto line = peer->read_line();
    ASSERT_TRUE(line) << c.id;
    EXPECT_EQ(*line, R"({"action":"handshake","data":{"quv":")" + c.id + R"("},"domain":"system"})");
    peers.push_back(std::move(peer));
  }
  // A closed client's number is not handed out again.
  peers[0]->close();
  ASSERT_TRUE(eventually([&] { return rec->has("disconnect vscode-1"); }));
  Peer next(socket_path());
  EXPECT_EQ(next.handshake("vscode"), "vscode-3");
  EXPECT_TRUE(rec->has("connect unknown-2 unknown"));
}

TEST_F(SocketServer, HandshakeReplyArrivesBeforeTheConnectCallbackReturns) {
  auto release = std::make_shared<std::promise<void>>();
  auto released = release->get_future().share();
  start([&](const std::shared_ptr<TovikIPCServer>& s) {
    auto r = rec;
    s->connect_callback = [r, released](const std::string& q, const std::string&) {
      released.wait_for(10s);
      r->add("connect " + q);
    };
  });
  Peer peer(socket_path());
  EXPECT_EQ(peer.handshake("vscode"), "vscode-1");
  EXPECT_FALSE(rec->has("connect vscode-1"));
  release->set_value();
  EXPECT_TRUE(eventually([&] { return rec->has("connect vscode-1"); }));
}

TEST_F(SocketServer, FirstLinesThatAreNoHandshakeCloseWithoutReply) {
  start();
  const std::vector<std::string> lines = {
      R"({"domain":"system","action":"ping"})",
      "[1,2,3]",
      R"({"domain":"System","action":"handshake"})",
      R"({"domain":"system","action":["handshake"]})",
  };
  for (const auto& line : lines) {
    Peer peer(socket_path());
    peer.send_line(line);
    EXPECT_TRUE(peer.closed_without_reply()) << line;
  }
  {
    // A first line that is not JSON at all is told so before the connection closes.
    Peer peer(socket_path());
    peer.send_line("not json");
    const json reply = peer.read_json();
    EXPECT_EQ(reply["flow"], "err");
    EXPECT_EQ(reply["data"]["error"].get<std::string>().rfind("Invalid JSON: ", 0), 0u) << reply;
    EXPECT_TRUE(peer.closed_without_reply());
  }
  {
    Peer silent(socket_path());  // sends nothing and leaves
  }
  // Connections that never shook hands are gone once their readers have seen them close.
  EXPECT_TRUE(kit::eventually([&] { return server->get_all_client_ids().empty(); }));
  for (const auto& e : rec->snapshot()) EXPECT_EQ(e.rfind("connect", 0), std::string::npos) << e;
}

TEST_F(SocketServer, NamesUnfitForFilesAreRefusedWithAnErrorReply) {
  start();
  const std::vector<json> handshakes = {
      {{"clientType", "../evil"}},
      {{"clientType", "a b"}},
      {{"clientType", "x/y"}},
      {{"clientType", "extension"}, {"extensionId", "../up"}},
      {{"clientType", "extension"}, {"extensionId", ".."}},
      {{"clientType", "extension"}, {"extensionId", "a/b"}},
  };
  for (const auto& data : handshakes) {
    Peer peer(socket_path());
    peer.send_json({{"action", "handshake"}, {"data", data}, {"domain", "system"}});
    const json reply = peer.read_json();
    EXPECT_EQ(reply["flow"], "err") << data;
    EXPECT_EQ(reply["action"], "handshake") << data;
    EXPECT_TRUE(reply["data"]["error"].is_string()) << data;
    EXPECT_FALSE(reply["data"].contains("quv")) << data;
    EXPECT_TRUE(peer.closed_without_reply()) << data;
  }
  EXPECT_TRUE(server->get_all_client_ids().empty());
  EXPECT_TRUE(rec->snapshot().empty());
}

TEST_F(SocketServer, PaddedHandshakeLineIsAccepted) {
  start();
  Peer peer(socket_path());
  peer.send_raw("   {\"action\":\"handshake\",\"data\":{\"clientType\":\"zed\"},\"domain\":\"system\"}  \r\n");
  EXPECT_EQ(peer.read_json()["data"]["quv"], "zed-1");
}

// 64 MiB through a socket takes seconds alone and far longer on a loaded machine.
TEST_F(SocketServer, DefaultLineLimitIs64MiB) {
  start();
  Peer editor(socket_path());
  editor.handshake("vscode");
  std::string line = R"({"domain":"system","action":"ping","pad":")";
  line.resize(std::size_t{64} * 1024 * 1024 + 1, 'p');
  std::thread sender([&] { editor.send_line(line); });
  const json refusal = editor.read_json(120s);
  sender.join();
  EXPECT_EQ(refusal["data"]["error"], "Line too long: the limit is 67108864 bytes");
  editor.send_json({{"domain", "system"}, {"action", "ping"}});
  EXPECT_EQ(editor.read_json()["flow"], "res");
}

// Connections are served on kept threads: one after another, they start no thread beyond the
// first one's.
TEST_F(SocketServer, ConnectionsOneAfterAnotherStartNoThreadOfTheirOwn) {
  start();
  auto serve_one = [&] {
    {
      Peer peer(socket_path());
      peer.handshake();
    }
    // Its job has ended and the thread that ran it waits for the next one.
    return eventually(
        [&] { return server->open_connections() == 0 && support::workers::idle() > 0; });
  };
  ASSERT_TRUE(serve_one());
  const std::size_t started = support::workers::started();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(serve_one());
  EXPECT_EQ(support::workers::started(), started);
}

TEST_F(SocketServer, ConnectionsWithoutAHandshakeAreClosedAtTheDeadline) {
  start([](const std::shared_ptr<TovikIPCServer>& s) { s->limits.handshake_timeout = 200ms; });
  Peer silent(socket_path());
  Peer partial(socket_path());
  partial.send_raw(R"({"action":"handshake",)");
  EXPECT_TRUE(silent.closed_without_reply());
  EXPECT_TRUE(partial.closed_without_reply());
  ASSERT_TRUE(eventually([&] { return server->open_connections() == 0; }));

  // The deadline is for the handshake only: a quiet editor stays.
  Peer editor(socket_path());
  const std::string quv = editor.handshake("vscode");
  EXPECT_EQ(quv, "vscode-1");
  ASSERT_TRUE(eventually([&] { return server->open_connections() == 1; }));
  editor.send_json({{"domain", "system"}, {"action", "ping"}});
  EXPECT_EQ(editor.read_json()["flow"], "res");
}

TEST_F(SocketServer, ConnectionsPastTheCapMakeRoomOrAreRefused) {
  start([](const std::shared_ptr<TovikIPCServer>& s) {
    s->limits.max_connections = 3;
    s->limits.handshake_timeout = std::chrono::hours(1);
  });
  ASSERT_TRUE(eventually([&] { return server->open_connections() == 0; }));
  std::vector<std::unique_ptr<Peer>> silent;
  for (int i = 0; i < 3; ++i) {
    silent.push_back(std::make_unique<Peer>(socket_path()));
    ASSERT_TRUE(eventually([&] { return server->open_connections() == silent.size(); }));
  }

  // Editors get in by closing the connections that never sent a handshake, oldest first.
  std::vector<std::unique_ptr<Peer>> editors;
  for (int i = 0; i < 3; ++i) {
    editors.push_back(std::make_unique<Peer>(socket_path()));
    EXPECT_EQ(editors.back()->handshake("vscode"), "vscode-" + std::to_string(i + 1));
    EXPECT_TRUE(silent[i]->closed_without_reply());
  }

  // With only live editors left, one more is refused with a reason.
  ASSERT_TRUE(eventually([&] { return server->open_connections() == 3; }));
  Peer extra(socket_path());
  const json refusal = extra.read_json();
  EXPECT_EQ(refusal["flow"], "err");
  EXPECT_EQ(refusal["data"]["error"], "Too many connections: the limit is 3");
  EXPECT_TRUE(extra.closed_without_reply());

  editors[0]->close();
  ASSERT_TRUE(eventually([&] { return server->open_connections() == 2; }));
  Peer next(socket_path());
  EXPECT_EQ(next.handshake("vscode"), "vscode-4");
}

// One process that keeps many connections open and idle leaves room for other editors.
TEST_F(SocketServer, OneProcessCannotTakeEveryConnection) {
  start([](const std::shared_ptr<TovikIPCServer>& s) {
    s->limits.max_connections = 8;
    s->limits.max_connections_per_process = 3;
  });
  std::vector<std::unique_ptr<Peer>> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(std::make_unique<Peer>(socket_path()));
    idle.back()->handshake("idle");
  }
  Peer more(socket_path());
  const json refusal = more.read_json();
  EXPECT_EQ(refusal["data"]["error"], "Too many connections from one process: the limit is 3");
  EXPECT_TRUE(more.closed_without_reply());

  // Another process still gets in.
  const std::string path = socket_path().string();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int fd = connect_in_child(path.c_str());
    if (fd < 0) ::_exit(2);
    static const char hello[] = R"({"action":"handshake","data":{"clientType":"other"},"domain":"system"})" "\n";
    if (::send(fd, hello, sizeof hello - 1, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof hello - 1)) ::_exit(3);
    static char reply[4096];
    const ssize_t n = ::recv(fd, reply, sizeof reply, 0);
    ::_exit(n > 0 && ::memmem(reply, static_cast<std::size_t>(n), "other-1", 7) != nullptr ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  // A connection that ends gives its place back to its process.
  idle[0]->close();
  ASSERT_TRUE(eventually([&] { return server->open_connections() == 2; }));
  Peer again(socket_path());
  EXPECT_EQ(again.handshake("idle"), "idle-4");
}

TEST_F(SocketServer, UnfinishedLinesOfAllConnectionsShareOneBudget) {
  constexpr std::size_t kib = 1024;
  start_with_echo_router([](const std::shared_ptr<TovikIPCServer>& s) {
    s->limits.max_held_line_bytes = 1024 * kib;
  });
  Peer first(socket_path());
  const std::string first_id = first.handshake("vscode");
  Peer second(socket_path());
  const std::string second_id = second.handshake("vscode");
  ASSERT_TRUE(eventually([&] { return server->held_line_bytes() == 0; }));

  // Most of the budget sits in one unfinished line...
  const std::string head = json{{"action", "big"}, {"quv", first_id}}.dump();
  first.send_raw(head.substr(0, head.size() - 1) + R"(,"pad":")" + std::string(700 * kib, 'p'));
  ASSERT_TRUE(eventually([&] { return server->held_line_bytes() >= 700 * kib; }));

  // ...so a line of another connection that does not fit beside it is refused, not held.
  second.send_line(std::string(500 * kib, 'q'));
  const json refusal = second.read_json();
  EXPECT_EQ(refusal["quv"], second_id);
  EXPECT_EQ(refusal["data"]["error"],
            "Line refused: the unfinished lines of all connections would hold more than 1048576 "
            "bytes");
  second.send_json({{"domain", "system"}, {"action", "ping"}});
  EXPECT_EQ(second.read_json()["flow"], "res");

  // The held line is served once it ends, and its bytes go back.
  first.send_line(R"("})");
  EXPECT_EQ(first.read_json()["reply_to"], "big");
  ASSERT_TRUE(eventually([&] { return server->held_line_bytes() == 0; }));

  // A connection that closes in the middle of a line gives its bytes back too.
  first.send_raw(std::string(300 * kib, 'r'));
  ASSERT_TRUE(eventually([&] { return server->held_line_bytes() >= 300 * kib; }));
  first.close();
  EXPECT_TRUE(eventually([&] { return server->held_line_bytes() == 0; }));
}

TEST_F(SocketServer, PeersOfAnotherUserAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  start();
  // Let the other user reach the socket at all, so only the peer check stands in the way.
  for (auto p = socket_path().parent_path(); p != home.path().parent_path(); p = p.parent_path())
    ::chmod(p.c_str(), 0755);
  ::chmod(socket_path().c_str(), 0666);

  const std::string path = socket_path().string();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    const int fd = connect_in_child(path.c_str());
    if (fd < 0) ::_exit(2);
    const char hello[] = "{\"action\":\"handshake\",\"data\":{},\"domain\":\"system\"}\n";
    (void)::send(fd, hello, sizeof hello - 1, MSG_NOSIGNAL);
    char buf[256];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // 0: closed without a reply; a time-out means the server kept the connection open.
    ::_exit(n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(server->get_all_client_ids().empty());

  Peer own(socket_path());
  EXPECT_EQ(own.handshake("vscode"), "vscode-1");
}

TEST_F(SocketServer, RunningServerIsNotReplacedByASecondOne) {
  start();
  auto second = TovikIPCServer::create(socket_path());
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.error().message().find("already listening"), std::string::npos);
  Peer peer(socket_path());
  EXPECT_EQ(peer.handshake("vscode"), "vscode-1");
}

TEST_F(SocketServer, LeftoverSocketFileIsReplaced) {
  std::filesystem::create_directories(socket_path().parent_path());
  {
    // A socket file whose server is gone.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const timeval wait_limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait_limit, sizeof wait_limit);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_path().c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  ASSERT_TRUE(std::filesystem::exists(socket_path()));
  start();
  Peer peer(socket_path());
  EXPECT_EQ(peer.handshake("vscode"), "vscode-1");
}

TEST_F(SocketServer, SocketFolderThatCannotBeMadeIsReported) {
  std::filesystem::create_directories(support::paths::velk_base_dir());
  std::ofstream(support::paths::velk_base_dir() / "sockets") << "a file where the folder belongs";
  auto created = TovikIPCServer::create(socket_path());
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error().message().rfind("Failed to create socket directory: ", 0), 0u)
      << created.error().message();
}

}  // namespace
