// The engine's table of (domain, action) bindings: each action's request record and handler.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "quorrel/message.hpp"
#include "support/error.hpp"
#include "support/record.hpp"

namespace quorrel::state {

class QuorrelState;

using handlers::IpcMessage;

// What a routed request answers: the reply data, or an error whose own message (without its
// causes) becomes the reply's `err`.
using Outcome = support::Result<nlohmann::json>;

// A bound action, request decoding included.
using Action = std::function<Outcome(QuorrelState&, const IpcMessage&)>;

// Runs ahead of every request of its domain, bound action or not.
using Prelude = std::function<void(QuorrelState&, const IpcMessage&)>;

// How a request whose data does not read as the action's record is answered.
struct OnDecodeError {
  enum class Kind {
    Fail,     // the read error, like any failed handler
    Default,  // the handler runs with a default record, as if the data were absent
    Answer,   // a fixed reply data, the handler does not run
    Data,     // the read error as the data {"error": text} of a normal reply
  } kind = Kind::Fail;
  nlohmann::json answer;

  static OnDecodeError fail() { return {}; }
  static OnDecodeError default_record() { return {Kind::Default, nullptr}; }
  static OnDecodeError reply(nlohmann::json data) { return {Kind::Answer, std::move(data)}; }
  static OnDecodeError as_data() { return {Kind::Data, nullptr}; }
};

// How a failure of an action's handler reaches the caller; each action answers its failures in
// one of these shapes. Data that does not read as the action's record is answered as its
// OnDecodeError says, and an exception is always an `err`.
enum class Failure {
  Err,           // the reply's `err`, with `errKind` when the failure has a kind
  Unsuccessful,  // the reply data {"error": text, "success": false}, with `errorKind`
  ErrorData,     // the reply data {"error": text}, with `errorKind` when the failure has a kind
  Text,          // the reply data is the failure's text alone
};

// "err", "success-false", "error-data" or "text".
std::string_view failure_name(Failure failure);

// Adds to a failure's data the keys that depend on the failure itself or echo the request.
using FailureKeys =
    std::function<void(nlohmann::json& data, const IpcMessage& msg, const support::Error& error)>;

// An action's whole failure reply: its shape, the keys its failure data always carries beside
// the text (`intent: null`, `intents: []`, ...), and those that depend on the failure.
struct FailureShape {
  Failure failure = Failure::Err;
  nlohmann::json keys = nlohmann::json::object();
  std::string derived;  // the names of the keys `derive` may add, for the action list
  FailureKeys derive;
  // How a request the handler refuses as bad (an invalid_input error of its own, without an
  // HTTP status) is answered, when that differs from the action's other failures.
  std::shared_ptr<const FailureShape> refusal;
  // For the action list: a refusal the action answers as its result, not as a failure.
  std::string answers;
};

// Adds the facts a failure carries (support::Error::details) beside its text.
void add_failure_details(nlohmann::json& data, const IpcMessage& msg, const support::Error& error);

// The outcome as an action of the given shape answers it: a failure becomes reply data unless
// the shape is Err; the failure's kind goes beside its text.
Outcome shaped_failure(const FailureShape& shape, const IpcMessage& msg, Outcome outcome);

// What `bind` returns: the place to declare how the action answers its failures.
class Binding {
 public:
  explicit Binding(std::shared_ptr<FailureShape> shape) : shape_(std::move(shape)) {}
  // Failure::Err unless declared; `keys` go into every failure's data.
  Binding& fails_as(Failure failure, nlohmann::json keys = nlohmann::json::object());
  // Keys named in `names` (for the action list) that `derive` adds from the failure.
  Binding& with_failure_keys(std::string names, FailureKeys derive);
  // The shape of a bad request's refusal (see FailureShape::refusal).
  Binding& refuses_as(Failure failure, nlohmann::json keys = nlohmann::json::object());
  // Names, for the action list, the members of a refusal the handler answers as reply data.
  Binding& answers(std::string members);

 private:
  std::shared_ptr<FailureShape> shape_;
};

// Domain name to its actions. Names are compared exactly, letter case included; a domain that
// is not bound is unknown to the engine.
class Binder {
 public:
  // Binds an action that reads its data as `Record` (support::record) before the handler runs:
  // handler(state, msg, record).
  template <class Record, class Handler>
  Binding bind(std::string domain, std::string action, Handler handler,
               OnDecodeError on_error = OnDecodeError::fail()) {
    return bind_read(std::move(domain), std::move(action), &support::record::read<Record>, std::move(handler), on_error);
  }

  // The same with the action's own reader of its data: read(data) -> Result<Record>.
  template <class Reader, class Handler>
  Binding bind_read(std::string domain, std::string action, Reader read, Handler handler,
                    OnDecodeError on_error = OnDecodeError::fail()) {
    using Record = typename std::invoke_result_t<Reader, const nlohmann::json&>::value_type;
    static_assert(std::is_invocable_r_v<Outcome, Handler, QuorrelState&, const IpcMessage&, const Record&>);
    auto failure = std::make_shared<FailureShape>();
    add_action(std::move(domain), std::move(action), failure,
               [read = std::move(read), handler = std::move(handler), on_error, failure](
                   QuorrelState& state, const IpcMessage& msg) -> Outcome {
                 auto record = read(msg.data);
                 if (record.ok()) return shaped_failure(*failure, msg, handler(state, msg, record.value()));
                 switch (on_error.kind) {
                   case OnDecodeError::Kind::Default:
                     return shaped_failure(*failure, msg, handler(state, msg, Record{}));
                   case OnDecodeError::Kind::Answer:
                     return on_error.answer;
                   case OnDecodeError::Kind::Data:
                     return nlohmann::json{{"error", record.error().message()}};
                   case OnDecodeError::Kind::Fail:
                     break;
                 }
                 return support::Error(record.error().message());
               });
    return Binding(std::move(failure));
  }

  // Binds an action that reads no record: handler(state, msg).
  template <class Handler>
  Binding bind(std::string domain, std::string action, Handler handler) {
    static_assert(std::is_invocable_r_v<Outcome, Handler, QuorrelState&, const IpcMessage&>);
    auto failure = std::make_shared<FailureShape>();
    add_action(std::move(domain), std::move(action), failure,
               [handler = std::move(handler), failure](QuorrelState& state, const IpcMessage& msg) -> Outcome {
                 return shaped_failure(*failure, msg, handler(state, msg));
               });
    return Binding(std::move(failure));
  }

  // The answer to an action the domain does not bind; without one it is
  // "Unknown <domain> action: <action>". A domain with no bound action answers every request
  // this way.
  void otherwise(std::string domain, Action action);
  void prelude(std::string domain, Prelude prelude);
  // Runs after the action's handler whatever it answered, a refused request included; not when
  // it threw.
  void after(std::string domain, std::string action, Prelude step);

  // Makes every action of the domain go to one function, replacing what the domain bound.
  void add(std::string domain, Action action);

  bool contains(std::string_view domain) const { return domains_.find(domain) != domains_.end(); }

  // One engine request: records the agent session it names, runs its domain's prelude and
  // action. An unbound domain answers "Unknown domain: <domain>"; a throwing handler fails its
  // request with "Internal error: <what>", not the engine.
  Outcome dispatch(QuorrelState& state, const IpcMessage& msg) const;

  // Every bound domain, and its bound actions ("" for a domain-wide answer), sorted.
  std::vector<std::pair<std::string, std::vector<std::string>>> bindings() const;

  // One line per bound action, sorted: "<domain> <action> <failure shape>", then the keys its
  // failure data carries ("intent=null", "+frozen" for a key that depends on the failure), then
  // "refused: <shape> ..." for a bad request answered apart and "answers: <members>" for a
  // refusal answered as the result.
  std::string failure_list() const;

  // How the bound action answers its failures; null when the domain does not bind it.
  const FailureShape* failure_shape(std::string_view domain, std::string_view action) const;

 private:
  struct Bound {
    Action run;
    std::shared_ptr<const FailureShape> failure;
  };
  struct Domain {
    std::map<std::string, Bound, std::less<>> actions;
    std::map<std::string, Prelude, std::less<>> after;
    Action otherwise;
    Prelude prelude;
  };
  void add_action(std::string domain, std::string action, std::shared_ptr<const FailureShape> failure, Action run);

  std::map<std::string, Domain, std::less<>> domains_;
};

// The engine's bindings, built once per call; each domain's handlers bind their own actions.
Binder engine_domains();

// True when the engine binds the domain; the bridge sends every other domain to extensions.
bool is_engine_domain(std::string_view domain);

// The engine's actions and how each answers a failure (Binder::failure_list), as
// `velk-code --list-actions` prints them.
std::string engine_action_list();

}  // namespace quorrel::state
