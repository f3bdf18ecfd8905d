// Ordering evolution track dates as instants, unreadable dates last.
#include "quorrel/services/evolution/tracks/types.hpp"

#include "support/time.hpp"

namespace quorrel::services::evolution::tracks::types {

bool date_readable(std::string_view text) { return !text.empty() && support::time::parse_rfc3339(text).ok(); }

bool date_before(std::string_view a, std::string_view b) {
  auto pa = a.empty() ? support::Result<std::chrono::system_clock::time_point>(support::Error("")) : support::time::parse_rfc3339(a);
  auto pb = b.empty() ? support::Result<std::chrono::system_clock::time_point>(support::Error("")) : support::time::parse_rfc3339(b);
  // Exactly one side is readable, and that side comes first.
  if (pa.ok() != pb.ok()) return pa.ok();
  if (pa.ok() && *pa != *pb) return *pa < *pb;
  // Reached when both are unreadable or both name the same instant. Comparing the text then keeps
  // the order strict, so different spellings of one instant still have a fixed order.
  return a < b;
}

}  // namespace quorrel::services::evolution::tracks::types
