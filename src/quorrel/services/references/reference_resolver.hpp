// Resolver of id texts in an agent's turn into labelled intent and decision references.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorrel/services/references/referenced_entities.hpp"

namespace quorrel::services::api {
class ApiService;
}
namespace quorrel::services::references::label_resolver {
class LabelResolver;
}

namespace quorrel::services::references::reference_resolver {

using referenced_entities::RefKind;
using referenced_entities::ResolvedRef;

enum class ReferenceShape { Canonical, Hex24, HexPrefix, Other };

// 8-4-4-4-12 hexadecimal digits, either letter case, nothing else.
bool is_canonical_uuid(std::string_view text);
ReferenceShape shape_of(std::string_view text);
// Trimmed of Unicode white space, ASCII capitals lowered.
std::string normalize_candidate(std::string_view text);

// Cloud prefix lookups allowed per resolution.
inline constexpr std::uint32_t PREFIX_BUDGET = 20;

// Turns the id texts of an agent's turn into labelled intents and decisions.
class ReferenceResolver {
 public:
  ReferenceResolver(std::shared_ptr<references::label_resolver::LabelResolver> labels,
                    std::shared_ptr<api::ApiService> api);

  // Resolved references in candidate order, each id once; never fails.
  std::vector<ResolvedRef> resolve(const std::string& origin, const std::vector<std::string>& candidates,
                                   const std::vector<std::string>& known_full) const;

  static std::optional<std::pair<std::string, RefKind>> identify(const std::string& candidate,
                                                                 const std::vector<std::string>& known);
  std::optional<std::string> label(const std::string& origin, const std::string& id, RefKind kind,
                                   std::uint32_t& budget) const;

 private:
  std::shared_ptr<references::label_resolver::LabelResolver> labels_;
  std::shared_ptr<api::ApiService> api_;
};

}  // namespace quorrel::services::references::reference_resolver
