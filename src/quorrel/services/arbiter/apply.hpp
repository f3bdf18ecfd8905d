// Placing judged merged regions into a file's text.
#pragma once

// Placing judged merged regions into a file's text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorrel/services/arbiter/types.hpp"

namespace quorrel::services::arbiter::apply {

// (start, end) per range, sorted; none for no ranges or an empty range.
std::optional<std::vector<std::pair<std::int32_t, std::int32_t>>> normalize_ranges(
    const std::vector<std::vector<std::int32_t>>& ranges);

// The regions, sorted, when they cover the ranges one to one; else none.
std::optional<std::vector<types::MergedRegion>> draftable_regions(const std::vector<types::MergedRegion>& regions,
                                                                  const std::vector<std::vector<std::int32_t>>& ranges);

// The text with the regions' lines replaced; none for no regions or overlapping regions.
// Lines come out joined as the text joined them: "\r\n" when the text's first line break
// was "\r\n", else "\n".
std::optional<std::string> splice_regions(std::string_view text, std::vector<types::MergedRegion> regions);

}  // namespace quorrel::services::arbiter::apply
