// The front-end transport's request reading: the input is what a local process sends to the
// loopback HTTP server on one connection. "@PORT@" stands for the server's port and
// "@TOKEN@" for the launch token, so requests can get past the gate to the commands.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "fuzz_input.hpp"
#include "shell/assets.hpp"
#include "shell/commands.hpp"
#include "shell/events.hpp"
#include "shell/transport.hpp"

namespace {

constexpr std::string_view kToken = "fuzz-launch-token";

struct Server {
  shell::CommandRegistry commands;
  shell::EventHub events;
  std::string index = shell::assets::brotli_compress("<!DOCTYPE html><style nonce=\"__VELK_CSP_NONCE__\"></style>");
  std::string script = shell::assets::brotli_compress("console.log(1)");
  shell::assets::AssetEntry entries[2] = {{"/index.html", index}, {"/assets/app.js", script}};
  shell::assets::AssetTable table{entries};
  std::unique_ptr<shell::IpcServer> server;

  Server() {
    commands.add("echo", shell::CommandKind::Immediate,
                 [](const nlohmann::json& args) { return shell::CommandResult(args); });
    commands.add("fail", shell::CommandKind::Task, [](const nlohmann::json&) {
      return shell::CommandResult(support::Error("refused"));
    });
    // Event streams end at once instead of waiting for events.
    events.close();
    server = std::make_unique<shell::IpcServer>(commands, events, table, std::string(kToken), "127.0.0.1");
    if (!server->start().ok()) std::abort();
  }
};

std::string with_placeholders(std::string_view bytes, int port) {
  std::string out(bytes);
  const auto replace = [&out](std::string_view from, const std::string& to) {
    for (auto at = out.find(from); at != std::string::npos; at = out.find(from, at + to.size())) {
      out.replace(at, from.size(), to);
    }
  };
  replace("@PORT@", std::to_string(port));
  replace("@TOKEN@", std::string(kToken));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet();
  static Server* server = new Server();  // serves until the process ends
  const std::string request =
      with_placeholders(std::string_view(reinterpret_cast<const char*>(data), size), server->server->port());

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(server->server->port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return 0;
  }
  // Replies are taken while sending, so that neither side waits on a full buffer.
  std::thread reader([fd] {
    char buf[4096];
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
  });
  std::size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  reader.join();
  ::close(fd);
  return 0;
}
