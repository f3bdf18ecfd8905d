// The kind of a failure as clients tell it apart beside the failure's text.
#pragma once

#include <string_view>

#include "support/error.hpp"

namespace support {

// "timeout" (no whole answer in time), "unreachable" (the peer could not be reached, or went
// away), "refused" (402 or 403), "busy" (429) or "broken" (a 5xx of the peer's own); empty for
// any other failure. Texts carry peers' words, so clients never read the kind from them.
inline std::string_view failure_kind(const Error& error) {
  if (const auto status = error.http_status()) {
    if (*status == 402 || *status == 403) return "refused";
    if (*status == 429) return "busy";
    if (*status == 408) return "timeout";
    if (*status >= 500 && *status <= 599) return "broken";
    return {};
  }
  if (error.is(ErrorKind::timeout)) return "timeout";
  if (error.is(ErrorKind::unavailable)) return "unreachable";
  return {};
}

}  // namespace support
