// The local socket's line framing and envelope reading: the input is everything a client
// sends on one connection (handshake line first), served by the real connection handler.
// Routed lines go through the engine's envelope reader and reply writer.

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "fuzz_input.hpp"
#include "quorrel/message.hpp"
#include "support/error.hpp"
#include "tovik/ipc_server.hpp"
#include "tovik/quv_manager.hpp"

namespace {

using tovik::ipc_server::ConnectionContext;
using tovik::ipc_server::TovikIPCServer;

// Sends the bytes and closes the sending side, taking replies all the while, so that neither
// side waits on a full socket buffer.
void talk(int fd, std::string_view bytes) {
  std::thread reader([fd] {
    char buf[4096];
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
  });
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  reader.join();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet();
  fuzz::Input in(data, size);
  // Small line limits reach the refusal of long lines.
  const std::uint8_t limit = in.byte();
  const std::string_view stream = in.rest();

  ConnectionContext ctx;
  ctx.quv_manager = std::make_shared<tovik::quv_manager::QUVManager>();
  ctx.clients = std::make_shared<tovik::ipc_server::ClientMap>();
  ctx.extension_streams = std::make_shared<tovik::ipc_server::ExtensionStreamMap>();
  ctx.extension_counter = std::make_shared<std::atomic<std::uint64_t>>(1);
  ctx.extension_domains = std::make_shared<tovik::ipc_server::ExtensionDomainMap>();
  ctx.limits.max_line_bytes = limit < 128 ? std::size_t{16} + limit * 8u : std::size_t{1} << 20;
  // Now and then the bytes all connections may hold together run out before the line limit.
  ctx.line_budget = std::make_shared<tovik::ipc_server::LineBudget>(
      (limit & 0x40) != 0 ? std::size_t{64} + limit : std::size_t{1} << 24);
  ctx.connections = std::make_shared<tovik::ipc_server::ConnectionRegistry>();
  // What the router does with a line before the engine: the depth check, the envelope, and
  // the replies, which must be JSON whatever the request was.
  ctx.router_callback = [](const std::string&, const std::string& line,
                           nlohmann::json& message) -> support::Status {
    namespace h = quorrel::handlers;
    if (!message.is_discarded()) {
      if (auto depth = h::check_request_depth(message); !depth) return depth.error();
      auto read = h::read_envelope(std::move(message));
      if (!read.ok()) return read.error();
      h::keep_msg_id_text(*read, line);
      auto again = h::parse_envelope(line);
      FUZZ_CHECK(again.ok());
      FUZZ_CHECK(again->msg_id_text == read->msg_id_text);
    }
    auto envelope = h::parse_envelope(line);
    if (!envelope.ok()) return envelope.error();
    auto echoed = h::success_reply(*envelope, envelope->message.data);
    if (echoed.ok()) FUZZ_CHECK(nlohmann::json::accept(*echoed));
    auto refused = h::error_reply(*envelope, "refused");
    FUZZ_CHECK(refused.ok() && nlohmann::json::accept(*refused));
    return {};
  };
  ctx.registration_callback = [](const nlohmann::json&) -> support::Status { return {}; };

  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  std::thread client([fd = fds[1], stream] { talk(fd, stream); });
  // Takes the server's end and closes it.
  TovikIPCServer::handle_connection(fds[0], ctx);
  client.join();
  ::close(fds[1]);

  // The connection left nothing registered or held behind.
  FUZZ_CHECK(ctx.line_budget->held() == 0);
  FUZZ_CHECK(ctx.clients->streams.empty());
  FUZZ_CHECK(ctx.extension_streams->connections.empty());
  FUZZ_CHECK(ctx.extension_domains->domains.empty());
  return 0;
}
