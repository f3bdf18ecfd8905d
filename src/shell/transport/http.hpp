// What the transport's files share about requests and answers: error bodies, framing, the token's place.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace shell::transport {

// Compact JSON; text that is not UTF-8 is replaced, never thrown on.
std::string dump(const nlohmann::json& value);

// `status` with the body {"error": text}.
void send_error(httplib::Response& res, int status, const std::string& text);

// The error text of an answer the HTTP layer makes itself.
std::string failure_text(int status);

// Why a request's body cannot be told apart from what follows it, if it cannot.
std::optional<std::string> unclear_framing(const httplib::Request& req);

bool is_ipc_path(const std::string& path);

// The bearer credential as the request presents it ("Authorization: Bearer <credential>"),
// or empty: never from the address, which browsers keep in their history and send on.
std::string presented_token(const httplib::Request& req);

// A listening socket on 127.0.0.1:`port` (0: any free port), or -1.
int loopback_listener(int port);

}  // namespace shell::transport
