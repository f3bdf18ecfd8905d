// The front end's message command, routed to the engine, editors or extensions.
#pragma once

#include <string>
#include <string_view>

#include "bridge/app_handle.hpp"
#include "support/error.hpp"

namespace bridge::process_manager {
class ProcessManager;
}

namespace bridge {

// The front end's message command. An engine domain is answered by the engine: the reply
// text is the result and is also emitted as "x-output". Any other domain goes to the editors
// the message names and to the extensions that serve it; the result is then the empty text.
// A message from the front end ("quv" "0") without data takes the next record of its
// outgoing stream buffer as its data.
support::Result<std::string> send_message(std::string_view message,
                                          process_manager::ProcessManager& pm,
                                          const AppHandle& app);

}  // namespace bridge
