// The "pinboard" domain's request records, handlers and dispatcher.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "quorrel/message.hpp"
#include "support/error.hpp"
#include "support/record.hpp"

namespace quorrel::state {
class QuorrelState;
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

class StoreHandler : public RouteHandler {
 public:
  explicit StoreHandler(StorePtr store) : store_(std::move(store)) {}

 protected:
  StorePtr store_;
};

class PinHandler : public StoreHandler {
 public:
  using StoreHandler::StoreHandler;
  support::Result<QuorrelResponse> handle(const IpcMessage& msg) override;
};
class ListHandler : public StoreHandler {
 public:
  using StoreHandler::StoreHandler;
  support::Result<QuorrelResponse> handle(const IpcMessage& msg) override;
};
class UnpinHandler : public StoreHandler {
 public:
  using StoreHandler::StoreHandler;
  support::Result<QuorrelResponse> handle(const IpcMessage& msg) override;
};
class RenameHandler : public StoreHandler {
 public:
  using StoreHandler::StoreHandler;
  support::Result<QuorrelResponse> handle(const IpcMessage& msg) override;
};
class SetDimHandler : public StoreHandler {
 public:
  using StoreHandler::StoreHandler;
  support::Result<QuorrelResponse> handle(const IpcMessage& msg) override;
};
class SetDoneHandler : public StoreHandler {
 public:
  using StoreHandler::StoreHandler;
  support::Result<QuorrelResponse> handle(const IpcMessage& msg) override;
};
class GenSubjectHandler : public StoreHandler {
 public:
  GenSubjectHandler(StorePtr store, std::shared_ptr<services::pinboard::PinboardSubjectService> subjects)
      : StoreHandler(std::move(store)), subjects_(std::move(subjects)) {}
  support::Result<QuorrelResponse> handle(const IpcMessage& msg) override;

 private:
  std::shared_ptr<services::pinboard::PinboardSubjectService> subjects_;
};
class ListStoppedAnswersHandler : public RouteHandler {
 public:
  support::Result<QuorrelResponse> handle(const IpcMessage& msg) override;
};

support::Result<nlohmann::json> handle_pinboard(state::QuorrelState& state, const IpcMessage& msg);

}  // namespace quorrel::handlers::pinboard
