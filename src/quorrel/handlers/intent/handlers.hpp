// The "intent" domain's request handlers, one class per action.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "quorrel/handlers/intent/plumbing.hpp"
#include "quorrel/message.hpp"
#include "support/broadcast.hpp"

namespace quorrel::services::intents::intent {
class IntentService;
}
namespace quorrel::services::references::label_resolver {
class LabelResolver;
}
namespace quorrel::services::api {
class PendingSyncQueue;
}

// The request handlers of the "intent" domain; each is built for one request.
namespace quorrel::handlers::intent {

using ApiPtr = std::shared_ptr<services::api::ApiService>;
using RepoPtr = std::shared_ptr<services::repo::RepoService>;
using WorkspacesPtr = std::shared_ptr<services::git::workspace::WorkspaceRegistry>;
using IntentsPtr = std::shared_ptr<services::intents::intent::IntentService>;

// ---- create, update, delete --------------------------------------------------------------

class CreateIntentHandler : public RouteHandler {
 public:
  CreateIntentHandler(std::string user_id, IntentsPtr intents, ApiPtr api, RepoPtr repo,
                      WorkspacesPtr workspaces);
  support::Result<QuorrelResponse> handle(const IpcMessage& msg) override;

 private:
  std::string user_id_;
  IntentsPtr intents_;
  ApiPtr api_;
  RepoPtr repo_;
  WorkspacesPtr workspaces_;
};

class UpdateIntentHandler : public RouteHandler {
 public:
  UpdateIntentHandler(IntentsPtr intents, ApiPtr api);
  support::Result<QuorrelResponse> handle(const IpcMessage& msg) override;

 private:
  IntentsPtr intents_;
  ApiPtr api_;
};

class DeleteIntentHandler : public RouteHandler {
 public:
  DeleteIntentHandler(IntentsPtr intents, ApiPtr api);
  support::Result<QuorrelResponse> handle(const IpcMessage& msg) override;

 private:
  IntentsPtr intents_;
  ApiPtr api_;
};

// ---- reads, takeover, suggest ------------------------------------------------------------

class GetIntentHandler : public RouteHandler {
 public:
  explicit GetIntentHandler(ApiPtr api);
  support::Result<QuorrelResponse> handle(const IpcMessage& msg) override;

 private:
  ApiPtr api_;
};

class ListIntentsHandler : public RouteHandler {
 public:
  explicit ListIntentsHandler(ApiPtr api);
  support::Result<QuorrelResponse> handle(const IpcMessage& msg) override;

 private:
  ApiPtr api_;
};

class ListIntentsPaginatedHandler : public RouteHandler {
 public:
  explicit ListIntentsPaginatedHandler(ApiPtr api);
  support::Result<QuorrelResponse> handle(const IpcMessage& msg) override;

 private:
  ApiPtr api_;
};

class TakeoverIntentHandler : public RouteHandler {
 public:
  TakeoverIntentHandler(ApiPtr api, IntentsPtr intents);
  support::Result<QuorrelResponse> handle(const IpcMessage& msg) override;

 private:
  ApiPtr api_;
  IntentsPtr intents_;
};

class SuggestIntentsHandler : public RouteHandler {
 public:
  explicit SuggestIntentsHandler(ApiPtr api);
  support::Result<QuorrelResponse> handle(const IpcMessage& msg) override;

 private:
  ApiPtr api_;
};

// ---- current intent ----------------------------------------------------------------------

class SetActiveIntentHandler : public RouteHandler {
 public:
  SetActiveIntentHandler(IntentsPtr intents, ApiPtr api, RepoPtr repo, WorkspacesPtr workspaces,
                         std::shared_ptr<services::references::label_resolver::LabelResolver> labels,
                         support::Broadcast<nlohmann::json> sync_tx,
                         std::shared_ptr<services::api::PendingSyncQueue> pending);
  support::Result<QuorrelResponse> handle(const IpcMessage& msg) override;

 private:
  IntentsPtr intents_;
  ApiPtr api_;
  RepoPtr repo_;
  WorkspacesPtr workspaces_;
  std::shared_ptr<services::references::label_resolver::LabelResolver> labels_;
  support::Broadcast<nlohmann::json> sync_tx_;
  std::shared_ptr<services::api::PendingSyncQueue> pending_;
};

class ClearActiveIntentHandler : public RouteHandler {
 public:
  ClearActiveIntentHandler(IntentsPtr intents, RepoPtr repo, WorkspacesPtr workspaces);
  support::Result<QuorrelResponse> handle(const IpcMessage& msg) override;

 private:
  IntentsPtr intents_;
  RepoPtr repo_;
  WorkspacesPtr workspaces_;
};

class GetActiveIntentHandler : public RouteHandler {
 public:
  GetActiveIntentHandler(IntentsPtr intents, ApiPtr api, RepoPtr repo, WorkspacesPtr workspaces);
  support::Result<QuorrelResponse> handle(const IpcMessage& msg) override;

  // The origin's intents whose status is "active" (empty when signed out); an error when the
  // cloud could not be asked.
  support::Result<nlohmann::json> fetch_active_set(const std::string& origin);
  // PATCHes the workspace id into an intent that has none; failures are only logged.
  void backfill_workspace_id_if_missing(const std::string& origin, const std::string& intent_id,
                                        const nlohmann::json& intent);

 private:
  IntentsPtr intents_;
  ApiPtr api_;
  RepoPtr repo_;
  WorkspacesPtr workspaces_;
};

class GetActiveIntentMultiHandler : public RouteHandler {
 public:
  GetActiveIntentMultiHandler(ApiPtr api, RepoPtr repo);
  support::Result<QuorrelResponse> handle(const IpcMessage& msg) override;
  static QuorrelResponse response(const IpcMessage& msg, nlohmann::json projects);

 private:
  ApiPtr api_;
  RepoPtr repo_;
};

// ---- preferences -------------------------------------------------------------------------

class SetLLMProviderHandler : public RouteHandler {
 public:
  explicit SetLLMProviderHandler(ApiPtr api);
  support::Result<QuorrelResponse> handle(const IpcMessage& msg) override;

 private:
  ApiPtr api_;
};

class GetLLMProviderHandler : public RouteHandler {
 public:
  explicit GetLLMProviderHandler(ApiPtr api);
  support::Result<QuorrelResponse> handle(const IpcMessage& msg) override;

 private:
  ApiPtr api_;
};

class SetAutoCommitIntentHandler : public RouteHandler {
 public:
  explicit SetAutoCommitIntentHandler(ApiPtr api);
  support::Result<QuorrelResponse> handle(const IpcMessage& msg) override;

 private:
  ApiPtr api_;
};

class GetAutoCommitIntentHandler : public RouteHandler {
 public:
  explicit GetAutoCommitIntentHandler(ApiPtr api);
  support::Result<QuorrelResponse> handle(const IpcMessage& msg) override;

 private:
  ApiPtr api_;
};

// ---- code blocks -------------------------------------------------------------------------

class GetIntentBlocksHandler : public RouteHandler {
 public:
  GetIntentBlocksHandler(ApiPtr api, RepoPtr repo);
  support::Result<QuorrelResponse> handle(const IpcMessage& msg) override;

 private:
  ApiPtr api_;
  RepoPtr repo_;
};

}  // namespace quorrel::handlers::intent
