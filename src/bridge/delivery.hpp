// Delivery of bridge messages to editors and to the extensions of a domain.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "support/error.hpp"

namespace bridge::process_manager {
class ProcessManager;
}

// How a message reaches editors and extensions: over the socket, through a child's standard
// input, or through an extension's request stream when it is large.
namespace bridge::delivery {

// An enriched text longer than this goes to an extension through its request stream.
inline constexpr std::size_t STREAM_THRESHOLD = 65535;

// Delivers to the editors named by `targets`, or by `quv` ("*" all, "0" none).
support::Status route_to_tovik_clients(const nlohmann::json& message,
                                       process_manager::ProcessManager& pm);

// Delivers to the extensions of the message's domain; large messages go through the
// extensions' request streams. Fails when no extension could be given the message.
support::Status send_message_to_extensions_only(std::string_view text,
                                                process_manager::ProcessManager& pm);
// The same for a message already read from `text`, which goes on as it is when the message
// is not an object.
support::Status send_message_to_extensions_only(const nlohmann::json& message, std::string_view text,
                                                process_manager::ProcessManager& pm);

// Appends the message to the extension's request stream.
support::Status route_via_stream(const std::string& extension_id, std::string_view text,
                                 process_manager::ProcessManager& pm);

// A socket line of a domain that the engine does not bind: to the domain's socket extensions,
// else (enriched again) to the managed processes the router lists for it.
support::Status route_to_extensions(const std::string& domain, const std::string& text,
                                    process_manager::ProcessManager& pm);

// Each id once, in first-seen order: one delivery to an extension already reaches every
// connection of it.
std::vector<std::string> unique_ids(const std::vector<std::string>& ids);

// Writes text and a line feed to a child's standard input. A child that has gone must not
// take this process down with SIGPIPE.
support::Status write_line_to_pipe(int fd, const std::string& text);

}  // namespace bridge::delivery
