// The strict record reader through real request and stored records: the first byte picks the
// record, the rest is the request's `data` as text. What is read must be written and read
// back to the same value.

#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "extension/manifest.hpp"
#include "fuzz_input.hpp"
#include "quorrel/handlers/auth.hpp"
#include "quorrel/handlers/decision.hpp"
#include "quorrel/handlers/project_group.hpp"
#include "quorrel/handlers/intent/completion.hpp"
#include "quorrel/services/intents/completion/completion.hpp"
#include "quorrel/handlers/intent/parked.hpp"
#include "quorrel/handlers/intent/plumbing.hpp"
#include "quorrel/handlers/pinboard.hpp"
#include "quorrel/handlers/repo/repo.hpp"
#include "quorrel/handlers/search.hpp"
#include "quorrel/services/api/records.hpp"
#include "quorrel/services/arbiter/types.hpp"
#include "quorrel/services/capture_thoughts.hpp"
#include "quorrel/services/context/context_service.hpp"
#include "quorrel/services/storage/encryption.hpp"
#include "quorrel/services/inference/types.hpp"
#include "quorrel/services/intents/intent_types.hpp"
#include "quorrel/services/pinboard/pinboard.hpp"
#include "quorrel/services/pre_edit_check/orchestrator.hpp"
#include "quorrel/services/pre_edit_check/resolution.hpp"
#include "quorrel/services/repo/graph.hpp"
#include "support/json.hpp"
#include "support/record.hpp"

namespace {

namespace rec = support::record;
namespace q = quorrel;
using nlohmann::json;

// A value read once is written and read again: the second reading must succeed and write
// the same JSON.
template <typename T>
void round_trip(const T& value) {
  // This JSON is the reference for the rest of the function: the second reading starts from it,
  // and the second writing is compared with it.
  const json written = rec::write<T, json>(value);
  (void)support::json::dump(written);
  // Reads from the JSON value itself, not from the dumped text, so a difference found below comes
  // from the record reader or writer and not from text conversion.
  auto again = rec::read<T>(written);
  // Must come before the next check, which dereferences the result; a failure here aborts, so that
  // line only runs with a value.
  FUZZ_CHECK(again.ok());
  // Comparing the written JSON means the record types need no equality operator. The extra
  // parentheses keep the comma in the template arguments from splitting the macro's argument in
  // two.
  FUZZ_CHECK((rec::write<T, json>(*again) == written));
}

// Tries one record type by two routes, straight from the text and from JSON already parsed. Each
// route stands alone: a refusal by one doesn't stop the other, and only a value that was read goes
// on to the round trip.
template <typename T>
void exercise(std::string_view text, const json* parsed) {
  // Runs even when the strict parse refused the text, so the text reader also meets malformed
  // input.
  if (auto read = rec::read_text<T>(text); read.ok()) round_trip(*read);
  if (parsed != nullptr) {
    if (auto read = rec::read<T>(*parsed); read.ok()) round_trip(*read);
  }
}

// For records with a reader of their own, which takes parsed JSON; there is no text route, so
// refused text ends here. Only the first reading uses that reader. The round trip reads with the
// generic one, so whatever the special reader accepts must, once written, be accepted there too.
template <typename T, typename Reader>
void exercise_with(const json* parsed, Reader reader) {
  if (parsed == nullptr) return;
  auto read = reader(*parsed);
  if (read.ok()) round_trip(*read);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet();
  // The selector byte has to be taken before the rest, which empties the input. An empty input
  // gives selector 0 and empty text, and so ends up in case 0.
  fuzz::Input in(data, size);
  const std::uint8_t which = in.byte();
  const std::string_view text = in.rest();
  auto parsed_result = support::json::parse_strict(text);
  // Points into the result above, which must stay alive through the switch; null tells the helpers
  // that the strict parse failed.
  const json* parsed = parsed_result.ok() ? &*parsed_result : nullptr;

  // The remainder picks the record: byte 47 gives 7, byte 79 gives 39 and lands in the default.
  // Renumbering cases or changing the divisor makes stored inputs exercise other records.
  switch (which % 40) {
    case 0: exercise<q::handlers::RepoAddRequest>(text, parsed); break;
    case 1: exercise<q::handlers::RepoActivateRequest>(text, parsed); break;
    case 2: exercise<q::handlers::repo::FileSavedRequest>(text, parsed); break;
    case 3: exercise<q::handlers::repo::DiffPeerRequest>(text, parsed); break;
    case 4: exercise<q::handlers::repo::ListFilesRequest>(text, parsed); break;
    case 5: exercise<q::handlers::repo::MultiLocksRequest>(text, parsed); break;
    case 6: exercise<q::services::decisions::calls::RecordDecisionRequest>(text, parsed); break;
    case 7:
      // The same record as the case before, this time through its own reader.
      exercise_with<q::services::decisions::calls::RecordDecisionRequest>(
          parsed, q::services::decisions::calls::read_record_request);
      break;
    case 8: exercise<q::handlers::decision::EditDecisionRequest>(text, parsed); break;
    case 9: exercise<q::handlers::decision::ListDecisionsRequest>(text, parsed); break;
    case 10: exercise<q::handlers::intent::CreateIntentRequest>(text, parsed); break;
    case 11: exercise<q::handlers::intent::UpdateIntentRequest>(text, parsed); break;
    case 12: exercise<q::handlers::intent::ListIntentsPaginatedRequest>(text, parsed); break;
    case 13: exercise<q::handlers::intent::MultiRequest>(text, parsed); break;
    case 14:
      // The lambda fixes the template argument, giving the helper a plain callable that takes one
      // JSON value.
      exercise_with<q::services::intents::completion::CompleteIntentRequest>(parsed, [](const json& j) {
        return q::handlers::intent::read_shaped<q::services::intents::completion::CompleteIntentRequest>(j);
      });
      break;
    case 15:
      // Here the lambda also supplies a second argument, 4, which the helper's one-argument call
      // could not pass.
      exercise_with<q::handlers::intent::ResolveParkedDecisionRequest>(parsed, [](const json& j) {
        return q::handlers::intent::read_shaped<q::handlers::intent::ResolveParkedDecisionRequest>(
            j, 4);
      });
      break;
    case 16: exercise<q::handlers::intent::CommitIntentRequest>(text, parsed); break;
    case 17: exercise<q::handlers::pinboard::SetDimRequest>(text, parsed); break;
    case 18: exercise<q::services::pinboard::PinInput>(text, parsed); break;
    case 19: exercise<q::services::pinboard::Board>(text, parsed); break;
    case 20: exercise<q::services::pinboard::CaptureRow>(text, parsed); break;
    case 21: exercise<q::handlers::search::SearchWorkspaceRequest>(text, parsed); break;
    case 22: exercise<q::handlers::auth::LoginRequest>(text, parsed); break;
    case 23: exercise<q::handlers::project_group::AssignRequest>(text, parsed); break;
    case 24: exercise<q::services::api::User>(text, parsed); break;
    case 25: exercise<q::services::api::Tokens>(text, parsed); break;
    case 26: exercise<q::services::api::RecentProject>(text, parsed); break;
    case 27: exercise<q::services::arbiter::types::ResolveRequest>(text, parsed); break;
    case 28:
      exercise_with<q::services::capture_thoughts::CaptureInput>(
          parsed, q::services::capture_thoughts::read_capture_input);
      break;
    case 29: exercise<q::services::context::ContextRequest>(text, parsed); break;
    case 30: exercise<q::services::storage::encryption::EncryptedContent>(text, parsed); break;
    case 31: exercise<q::services::inference::types::Story>(text, parsed); break;
    case 32: exercise<q::services::inference::types::InferenceConfig>(text, parsed); break;
    case 33: exercise<q::services::intents::intent_types::ApiBlock>(text, parsed); break;
    case 34:
      exercise_with<q::services::pre_edit_check::orchestrator::EvaluateRequest>(
          parsed, q::services::pre_edit_check::orchestrator::read_evaluate_request);
      break;
    case 35:
      exercise_with<q::services::pre_edit_check::resolution::ResolutionContextRequest>(
          parsed, q::services::pre_edit_check::resolution::read_request);
      break;
    case 36: exercise<q::services::repo::graph::GraphState>(text, parsed); break;
    case 37: exercise<q::services::repo::graph::GraphDeltaPayload>(text, parsed); break;
    case 38: exercise<extension::manifest::ExtensionManifest>(text, parsed); break;
    // Reached by remainder 39 alone, since the cases above cover 0 to 38.
    default: exercise<q::services::inference::types::CommitData>(text, parsed); break;
  }
  // Refused input is a normal outcome and also returns 0; a broken property aborts before this
  // point.
  return 0;
}
