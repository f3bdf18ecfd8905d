// The "pre-edit-check" domain's actions.
#pragma once

namespace quorrel::state {
class Binder;
}

// The "pre-edit-check" domain: the check of a planned edit range ("evaluate"), and the
// resolution context of an overlap with a peer's live edit ("resolution-context").
namespace quorrel::handlers::pre_edit_check {

void bind_actions(state::Binder& binder);

}  // namespace quorrel::handlers::pre_edit_check
