// The "intent" domain's request handlers, one function per action; each is bound with the
// record it reads, so it runs only on a request that read.
#pragma once

#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "quorrel/handlers/intent/plumbing.hpp"
#include "quorrel/message.hpp"
#include "support/error.hpp"

namespace quorrel::state {
class QuorrelState;
}

namespace quorrel::handlers::intent {

using S = state::QuorrelState;
using Reply = support::Result<nlohmann::json>;
using ApiPtr = std::shared_ptr<services::api::ApiService>;
using RepoPtr = std::shared_ptr<services::repo::RepoService>;
using WorkspacesPtr = std::shared_ptr<services::git::workspace::WorkspaceRegistry>;

// ---- create, update, delete --------------------------------------------------------------

Reply create_intent(S& s, const IpcMessage& msg, const CreateIntentRequest& r);
Reply update_intent(S& s, const IpcMessage& msg, const UpdateIntentRequest& r);
Reply delete_intent(S& s, const IpcMessage& msg, const DeleteIntentRequest& r);

// ---- reads, takeover, suggest ------------------------------------------------------------

Reply get_intent(S& s, const IpcMessage& msg, const GetIntentRequest& r);
Reply list_intents(S& s, const IpcMessage& msg, const ListIntentsRequest& r);
Reply list_intents_paginated(S& s, const IpcMessage& msg, const ListIntentsPaginatedRequest& r);
Reply takeover_intent(S& s, const IpcMessage& msg, const TakeoverIntentRequest& r);
Reply suggest_intents(S& s, const IpcMessage& msg);

// ---- current intent ----------------------------------------------------------------------

Reply set_active_intent(S& s, const IpcMessage& msg, const SetActiveIntentRequest& r);
Reply clear_active_intent(S& s, const IpcMessage& msg, const ClearActiveIntentRequest& r);
Reply get_active_intent(S& s, const IpcMessage& msg, const GetActiveIntentRequest& r);
// Bound with a default record: data that does not read names no project group.
Reply get_active_intent_multi(S& s, const IpcMessage& msg, const MultiRequest& r);

// ---- preferences -------------------------------------------------------------------------

Reply set_llm_provider(S& s, const IpcMessage& msg, const SetLLMProviderRequest& r);
Reply get_llm_provider(S& s, const IpcMessage& msg, const GetLLMProviderRequest& r);
// Reads "enabled" itself: anything but the boolean true turns auto-commit off.
Reply set_auto_commit(S& s, const IpcMessage& msg);
Reply get_auto_commit(S& s, const IpcMessage& msg);

// ---- code blocks -------------------------------------------------------------------------

Reply get_intent_blocks(S& s, const IpcMessage& msg, const GetIntentBlocksRequest& r);

}  // namespace quorrel::handlers::intent
