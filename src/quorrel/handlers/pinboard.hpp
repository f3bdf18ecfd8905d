// The "pinboard" domain's request records and actions.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "quorrel/message.hpp"
#include "support/error.hpp"
#include "support/record.hpp"

namespace quorrel::state {
class Binder;
}
namespace quorrel::services::storage {
class StorageCache;
}
namespace quorrel::services::pinboard {
class PinboardSubjectService;
}

// The "pinboard" domain: boards of pinned answers in the settings store.
namespace quorrel::handlers::pinboard {

using StorePtr = std::shared_ptr<services::storage::StorageCache>;

struct UnpinRequest {
  std::string board_id;
  static const support::record::Spec& record_spec();
};
struct RenameRequest {
  std::string board_id;
  std::string subject;
  static const support::record::Spec& record_spec();
};
struct SetDimRequest {
  std::string board_id;
  std::string node_id;
  bool dimmed = false;
  static const support::record::Spec& record_spec();
};
struct SetDoneRequest {
  std::string board_id;
  std::string node_id;
  bool done = false;
  static const support::record::Spec& record_spec();
};
struct GenSubjectRequest {
  std::string board_id;
  static const support::record::Spec& record_spec();
};

// "pin", "list", "unpin", "rename", "set-dim", "set-done", "gen-subject" and
// "list-stopped-answers".
void bind_actions(state::Binder& binder);

}  // namespace quorrel::handlers::pinboard
