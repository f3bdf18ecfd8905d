// Request records and reply helpers shared by the intent handlers.
#include "quorrel/handlers/intent/plumbing.hpp"

namespace quorrel::handlers::intent {

using nlohmann::json;
namespace rec = support::record;

// ---- records -----------------------------------------------------------------------------

const rec::Spec& IntentScopeRequest::record_spec() {
  using R = IntentScopeRequest;
  // The function-local static is built on the first call and lives until the program ends, so the
  // reference handed back stays valid and later calls share one Spec. `read_shaped` takes the
  // array limit from the number of fields: with two here, an array of three values is refused with
  // "invalid length 3", once its first two have been read.
  static const rec::Spec spec{"IntentScopeRequest",
                              {rec::field<&R::type>("type"), rec::field<&R::paths>("paths")}};
  return spec;
}

const rec::Spec& CreateIntentRequest::record_spec() {
  using R = CreateIntentRequest;
  // Ten fields, six of them marked defaulted; `title`, `scope`, `repoOrigin` and `quv` are not.
  // The values that stand in for missing ones are the member initialisers in the header, such as
  // "feature" for `templateType` and "en" for `originalLang`. `_agentId` is a field of the request
  // body and apart from the message's own agent id, which is the one `session_key` looks at.
  static const rec::Spec spec{
      "CreateIntentRequest",
      {rec::field<&R::title>("title"), rec::field<&R::description>("description", rec::defaulted),
       rec::field<&R::constraints>("constraints", rec::defaulted), rec::field<&R::scope>("scope"),
       rec::field<&R::template_type>("templateType", rec::defaulted),
       rec::field<&R::repo_origin>("repoOrigin"),
       rec::field<&R::original_lang>("originalLang", rec::defaulted),
       rec::field<&R::agent_id>("_agentId", rec::defaulted),
       rec::field<&R::force>("force", rec::defaulted), rec::field<&R::quv>("quv")}};
  return spec;
}

const rec::Spec& UpdateIntentRequest::record_spec() {
  using R = UpdateIntentRequest;
  // `updates` is held as raw JSON, so this record puts no shape on it; code that applies the
  // updates has to check the members itself.
  static const rec::Spec spec{"UpdateIntentRequest",
                              {rec::field<&R::id>("id"), rec::field<&R::repo_origin>("repoOrigin"),
                               rec::field<&R::updates>("updates"), rec::field<&R::quv>("quv")}};
  return spec;
}

const rec::Spec& DeleteIntentRequest::record_spec() {
  using R = DeleteIntentRequest;
  static const rec::Spec spec{"DeleteIntentRequest",
                              {rec::field<&R::id>("id"), rec::field<&R::repo_origin>("repoOrigin"),
                               rec::field<&R::quv>("quv")}};
  return spec;
}

const rec::Spec& GetIntentRequest::record_spec() {
  using R = GetIntentRequest;
  static const rec::Spec spec{"GetIntentRequest",
                              {rec::field<&R::id>("id"), rec::field<&R::repo_origin>("repoOrigin"),
                               rec::field<&R::quv>("quv")}};
  return spec;
}

const rec::Spec& ListIntentsRequest::record_spec() {
  using R = ListIntentsRequest;
  // The origin is optional here, while the paginated request holds it as a plain string. Code that
  // serves both has to handle a list request with no origin.
  static const rec::Spec spec{"ListIntentsRequest", {rec::field<&R::repo_origin>("repoOrigin"),
                                                     rec::field<&R::quv>("quv")}};
  return spec;
}

const rec::Spec& ListIntentsPaginatedRequest::record_spec() {
  using R = ListIntentsPaginatedRequest;
  // Only the language and the paging values are marked defaulted: "en", 20 and 0 in the header.
  // The filters from `status` to `until` are optionals instead, so a handler can tell a filter
  // that was not given from one given as an empty string.
  static const rec::Spec spec{
      "ListIntentsPaginatedRequest",
      {rec::field<&R::repo_origin>("repoOrigin"), rec::field<&R::lang>("lang", rec::defaulted),
       rec::field<&R::limit>("limit", rec::defaulted),
       rec::field<&R::offset>("offset", rec::defaulted), rec::field<&R::status>("status"),
       rec::field<&R::exclude_status>("excludeStatus"), rec::field<&R::author>("author"),
       rec::field<&R::since>("since"), rec::field<&R::until>("until"), rec::field<&R::quv>("quv")}};
  return spec;
}

const rec::Spec& TakeoverIntentRequest::record_spec() {
  using R = TakeoverIntentRequest;
  // The key is `intentId` here and in the block and active-intent requests, but `id` in the get,
  // update and delete requests. The strings are what callers send, so making them uniform would
  // break those callers.
  static const rec::Spec spec{"TakeoverIntentRequest",
                              {rec::field<&R::intent_id>("intentId"),
                               rec::field<&R::repo_origin>("repoOrigin"), rec::field<&R::quv>("quv")}};
  return spec;
}

const rec::Spec& GetIntentBlocksRequest::record_spec() {
  using R = GetIntentBlocksRequest;
  static const rec::Spec spec{"GetIntentBlocksRequest",
                              {rec::field<&R::intent_id>("intentId"),
                               rec::field<&R::repo_origin>("repoOrigin"), rec::field<&R::quv>("quv")}};
  return spec;
}

const rec::Spec& SetActiveIntentRequest::record_spec() {
  using R = SetActiveIntentRequest;
  // The order of the fields is part of the contract wherever a record is read from an array,
  // because values are then matched by position. This one has the origin before the intent id, the
  // reverse of the takeover and blocks requests. `force` stands last, so it is the value that can
  // be left off the end.
  static const rec::Spec spec{"SetActiveIntentRequest",
                              {rec::field<&R::repo_origin>("repoOrigin"),
                               rec::field<&R::intent_id>("intentId"), rec::field<&R::quv>("quv"),
                               rec::field<&R::force>("force", rec::defaulted)}};
  return spec;
}

const rec::Spec& ClearActiveIntentRequest::record_spec() {
  using R = ClearActiveIntentRequest;
  static const rec::Spec spec{"ClearActiveIntentRequest",
                              {rec::field<&R::repo_origin>("repoOrigin"), rec::field<&R::quv>("quv")}};
  return spec;
}

const rec::Spec& GetActiveIntentRequest::record_spec() {
  using R = GetActiveIntentRequest;
  static const rec::Spec spec{"GetActiveIntentRequest",
                              {rec::field<&R::repo_origin>("repoOrigin"), rec::field<&R::quv>("quv")}};
  return spec;
}

const rec::Spec& MultiRequest::record_spec() {
  using R = MultiRequest;
  static const rec::Spec spec{"MultiRequest", {rec::field<&R::group_id>("groupId")}};
  return spec;
}

const rec::Spec& SetLLMProviderRequest::record_spec() {
  using R = SetLLMProviderRequest;
  static const rec::Spec spec{"SetLLMProviderRequest",
                              {rec::field<&R::provider>("provider"), rec::field<&R::quv>("quv")}};
  return spec;
}

const rec::Spec& GetLLMProviderRequest::record_spec() {
  using R = GetLLMProviderRequest;
  static const rec::Spec spec{"GetLLMProviderRequest", {rec::field<&R::quv>("quv")}};
  return spec;
}

// Holds the same text as the initialiser of `CreateIntentRequest::template_type`; the two are
// separate literals, so a change to one has to be made in the other.
std::string default_template_type() { return "feature"; }

// An empty agent id counts as none: agent id "" with quv "c7" gives "c7". A quv that is absent and
// one that is empty both give "", so the caller cannot tell them apart from the result.
std::string session_key(const IpcMessage& msg, const std::optional<std::string>& quv) {
  if (msg.agent_id && !msg.agent_id->empty()) return *msg.agent_id;
  return quv.value_or("");
}

}  // namespace quorrel::handlers::intent
