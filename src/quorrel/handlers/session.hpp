// The "session" domain's request records, handlers and dispatcher.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "quorrel/message.hpp"
#include "support/error.hpp"
#include "support/record.hpp"

namespace quorrel::state {
class QuorrelState;
}
namespace quorrel::services::references::referenced_entities {
class ReferencedEntities;
}
namespace quorrel::services::references::reference_resolver {
class ReferenceResolver;
}
namespace quorrel::services::intents::intent {
class IntentService;
}
namespace quorrel::services::references::label_resolver {
class LabelResolver;
}
namespace quorrel::services::agents::orchestration_broadcast {
class OrchestrationBroadcaster;
}

// The "session" domain: what each agent session referred to.
namespace quorrel::handlers::session {

// Events of one origin share a debounce key, so origins never suppress each other.
std::string debounce_key(const std::string& origin);

struct RecordRequest {
  std::string repo_origin;
  std::string session_id;
  std::vector<std::string> candidates;
  std::vector<std::string> known_full;
  std::optional<std::string> label;
  static const support::record::Spec& record_spec();
};
struct ListRequest {
  std::string repo_origin;
  static const support::record::Spec& record_spec();
};
struct RemoveRequest {
  std::string repo_origin;
  std::string aid;
  static const support::record::Spec& record_spec();
};

class RecordReferencedHandler : public RouteHandler {
 public:
  RecordReferencedHandler(std::shared_ptr<services::references::referenced_entities::ReferencedEntities> store,
                          std::shared_ptr<services::references::reference_resolver::ReferenceResolver> resolver,
                          std::shared_ptr<services::intents::intent::IntentService> intents,
                          std::shared_ptr<services::references::label_resolver::LabelResolver> labels,
                          std::shared_ptr<services::agents::orchestration_broadcast::OrchestrationBroadcaster> broadcaster)
      : store_(std::move(store)),
        resolver_(std::move(resolver)),
        intents_(std::move(intents)),
        labels_(std::move(labels)),
        broadcaster_(std::move(broadcaster)) {}
  support::Result<QuorrelResponse> handle(const IpcMessage& msg) override;

 private:
  std::shared_ptr<services::references::referenced_entities::ReferencedEntities> store_;
  std::shared_ptr<services::references::reference_resolver::ReferenceResolver> resolver_;
  std::shared_ptr<services::intents::intent::IntentService> intents_;
  std::shared_ptr<services::references::label_resolver::LabelResolver> labels_;
  std::shared_ptr<services::agents::orchestration_broadcast::OrchestrationBroadcaster> broadcaster_;
};

class ListReferencedHandler : public RouteHandler {
 public:
  explicit ListReferencedHandler(std::shared_ptr<services::references::referenced_entities::ReferencedEntities> store)
      : store_(std::move(store)) {}
  support::Result<QuorrelResponse> handle(const IpcMessage& msg) override;

 private:
  std::shared_ptr<services::references::referenced_entities::ReferencedEntities> store_;
};

class RemoveReferencedHandler : public RouteHandler {
 public:
  explicit RemoveReferencedHandler(std::shared_ptr<services::references::referenced_entities::ReferencedEntities> store)
      : store_(std::move(store)) {}
  support::Result<QuorrelResponse> handle(const IpcMessage& msg) override;

 private:
  std::shared_ptr<services::references::referenced_entities::ReferencedEntities> store_;
};

support::Result<nlohmann::json> handle_session(state::QuorrelState& state, const IpcMessage& msg);

}  // namespace quorrel::handlers::session
