#pragma once

#include <array>

#include "support/record.hpp"

namespace quorrel::services::decisions {

// Kind of a decision, held and written as lower-case text.
enum class DecisionType { Fork, Abandoned, Discovery, Constraint, Tradeoff, Dependency };

constexpr std::array<support::record::Variant<DecisionType>, 6> record_variants(DecisionType) {
  return {{{DecisionType::Fork, "fork"},
           {DecisionType::Abandoned, "abandoned"},
           {DecisionType::Discovery, "discovery"},
           {DecisionType::Constraint, "constraint"},
           {DecisionType::Tradeoff, "tradeoff"},
           {DecisionType::Dependency, "dependency"}}};
}

}  // namespace quorrel::services::decisions
