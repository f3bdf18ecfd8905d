// Links given to a second start, handed to the copy already running for the data folder.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/error.hpp"

namespace app::hand_over {

// Sends `links` to the application listening on `socket` and waits for its answer. A copy
// that holds the data folder may not listen yet: connecting is tried again until `patience`
// has passed. The number of links the running copy took, or why they could not be handed over.
support::Result<std::size_t> hand_over_links(const std::filesystem::path& socket,
                                             const std::vector<std::string>& links,
                                             std::chrono::milliseconds patience);

}  // namespace app::hand_over
