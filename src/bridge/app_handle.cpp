// Front-end events sent without letting the front end's failure reach the caller.
#include "bridge/app_handle.hpp"

#include <exception>

#include <nlohmann/json.hpp>

namespace bridge {

void AppHandle::emit_quietly(const std::string& event, const nlohmann::json& payload) const {
  if (!emit) return;
  try {
    emit(event, payload);
  } catch (const std::exception&) {
    // The request's outcome does not depend on the front end taking the event.
  }
}

}  // namespace bridge
