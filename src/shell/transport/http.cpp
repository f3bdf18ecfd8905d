// Error bodies, framing checks, the launch token's place and the loopback listener.
#include "shell/transport/http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include <httplib.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace shell::transport {

using nlohmann::json;

std::string dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

void send_error(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(dump(json{{"error", text}}), "application/json");
}

std::string failure_text(int status) {
  switch (status) {
    case 400: return "Bad request";
    case 404: return "Not found";
    case 413: return "The request body is too large";
    case 414: return "The request address is too long";
    case 416: return "Range not satisfiable";
    default: return fmt::format("The request failed ({})", status);
  }
}

// Two lengths, a length and a transfer coding together, or a length that is not plain digits.
std::optional<std::string> unclear_framing(const httplib::Request& req) {
  const std::size_t lengths = req.get_header_value_count("Content-Length");
  const std::size_t codings = req.get_header_value_count("Transfer-Encoding");
  if (lengths > 1 || codings > 1) return "The request gives its body's length more than once";
  if (lengths == 1 && codings == 1) return "The request gives both a length and a transfer coding";
  if (lengths == 1) {
    const std::string value = req.get_header_value("Content-Length");
    if (value.empty() || value.size() > 19 ||
        !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return "The request's Content-Length is not a number";
    }
  }
  return std::nullopt;
}

bool is_ipc_path(const std::string& path) { return path == "/ipc" || path.starts_with("/ipc/"); }

std::string presented_token(const httplib::Request& req) {
  const std::string auth = req.get_header_value("Authorization");
  constexpr std::string_view bearer = "Bearer ";
  if (auth.size() > bearer.size() && auth.compare(0, bearer.size(), bearer) == 0) {
    return auth.substr(bearer.size());
  }
  return {};
}

// The address may be reused while the last run's connections still wait out their close there
// (they take the option from this listener), which would otherwise keep a restarted
// application off its own port for minutes; two listeners never share a port.
int loopback_listener(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  const int on = 1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace shell::transport
