// The table of front-end commands: argument reading, the bodies and their registration.
#include "commands/table.hpp"

#include <optional>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bridge/process_manager.hpp"
#include "bridge/send_message.hpp"
#include "commands/context.hpp"
#include "commands/extension_commands.hpp"
#include "commands/github.hpp"
#include "commands/quorrel.hpp"
#include "commands/streams.hpp"
#include "quorrel/services/api/github_link.hpp"
#include "quorrel/services/llm/local_intents.hpp"
#include "shell/commands.hpp"
#include "support/record.hpp"

namespace commands::table {

namespace local_intents = ::quorrel::services::llm::local_intents;
using nlohmann::json;

namespace {

// A refused argument; the call is rejected and the body never runs.
struct ArgumentError {
  // Reaches the page unchanged as the rejection text, so it has to name the argument and the
  // command itself.
  std::string text;
};

// Typed reading of one call's arguments. Each reader throws ArgumentError on a value of the wrong
// shape, which run turns into a rejection. Bodies therefore read their arguments first and start
// work afterwards, so that a refused call has had no effect.
class Args {
 public:
  Args(const std::string& command, const json& args) : command_(command), args_(args) {}

  // An absent key and an explicit null both give nullopt; any other value that isn't a string is
  // refused rather than converted.
  std::optional<std::string> optional_text(const char* name) const {
    const json* value = member(name);
    if (value == nullptr) return std::nullopt;
    if (!value->is_string()) throw invalid(name, "expected a string");
    return value->get<std::string>();
  }
  // A null counts as missing here too: {"email": null} for quorrel_login is refused with "missing
  // required key email". An empty string is present and passes.
  std::string text(const char* name) const {
    auto value = optional_text(name);
    if (!value) throw missing(name);
    return *value;
  }
  // One item that isn't a string refuses the whole list. An empty array gives an empty vector,
  // which differs from the nullopt of an absent key.
  std::optional<std::vector<std::string>> optional_texts(const char* name) const {
    const json* value = member(name);
    if (value == nullptr) return std::nullopt;
    if (!value->is_array()) throw invalid(name, "expected a sequence");
    std::vector<std::string> out;
    for (const auto& item : *value) {
      if (!item.is_string()) throw invalid(name, "expected a string");
      out.push_back(item.get<std::string>());
    }
    return out;
  }
  // A value read with the record reader (a record, a list of records, ...).
  template <typename T>
  std::optional<T> optional_record(const char* name) const {
    const json* value = member(name);
    if (value == nullptr) return std::nullopt;
    // T has to be default constructible, since the record reader fills an existing object. On a
    // failed read the partly filled object is dropped with the exception, and the reader's message
    // ends up in the refusal.
    T out{};
    auto read = support::record::read_value(*value, out);
    if (!read.ok()) {
      throw ArgumentError{fmt::format("invalid args `{}` for command `{}`: {}", name, command_,
                                      read.error().message())};
    }
    return out;
  }
  template <typename T>
  T record(const char* name) const {
    auto value = optional_record<T>(name);
    if (!value) throw missing(name);
    return std::move(*value);
  }
  // Differs from the other readers in accepting null as a value: only an absent key, or arguments
  // that aren't an object, is refused. The value is copied out, so it doesn't depend on the call's
  // arguments afterwards.
  json any(const char* name) const {
    if (!args_.is_object() || !args_.contains(name)) throw missing(name);
    return args_.at(name);
  }

 private:
  // The one place that treats absent and null alike. Arguments that aren't an object, such as a
  // bare null or an array, count as having no members, so commands without required arguments
  // still run. The pointer leads into `args_` and is valid only as long as that.
  const json* member(const char* name) const {
    if (!args_.is_object()) return nullptr;
    auto it = args_.find(name);
    if (it == args_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  ArgumentError missing(const char* name) const {
    return {fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}",
                        name, command_, command_, name)};
  }
  // Call it only for a name that member() has found, because at() throws on an absent key. A title
  // of 5 for pick_folder reads: invalid args `title` for command `pick_folder`: invalid type:
  // number, expected a string.
  ArgumentError invalid(const char* name, const char* expected) const {
    return {fmt::format("invalid args `{}` for command `{}`: invalid type: {}, {}", name,
                        command_, args_.at(name).type_name(), expected)};
  }

  // Both members are references to what run holds during the call. A body must not keep the Args,
  // or anything pointing into it, once it has returned.
  const std::string& command_;
  const json& args_;
};

using shell::CommandKind;
using shell::Responder;

using Body = std::function<void(const Args&, const CommandContext&, const Responder&)>;

// One row of the table. The body answers through the Responder before it returns, so a row needs
// no further bookkeeping once run is done.
struct Command {
  const char* name;
  CommandKind kind;
  Body body;
};

// A failure keeps its kind, so that the page can say what happened in words.
template <typename T>
void answer(const Responder& responder, const support::Result<T>& result) {
  // The error travels as an object here, whereas answer_optional below flattens it to its display
  // text. Use this one where the page has to tell kinds of failure apart.
  if (result.ok()) {
    responder.resolve(json(*result));
  } else {
    responder.answer(shell::CommandResult(result.error()));
  }
}

// Opens the browser of a GitHub sign-in or link and says so: the page tells the user it waits
// for the browser only once there is one.
commands::quorrel::BrowserOpener announcing_opener(const bridge::AppHandle& app) {
  // Without a way to open a URL the result is an empty opener, which its receiver can test for. A
  // lambda would look usable and then throw on calling the empty function.
  if (!app.open_url) return {};
  // The handle is captured by value because the opener outlives this function and the reference
  // passed to it.
  return [app](const std::string& url) {
    auto opened = app.open_url(url);
    // Emitted only after a successful opening. A failure sends no event and goes back to the
    // caller as it is.
    if (opened.ok()) app.emit_quietly("github:browser-opened", json::object());
    return opened;
  };
}

// An empty optional is a success without a value, such as a dialog closed without a choice, and
// resolves as null. Only a real failure rejects.
void answer_optional(const Responder& responder,
                     const support::Result<std::optional<std::string>>& result) {
  if (!result.ok()) return responder.reject(result.error().display());
  responder.resolve(*result ? json(**result) : json(nullptr));
}

// A dialog that fails in an unexpected way still answers, with the failure's text.
template <typename F>
support::Result<std::optional<std::string>> guarded_dialog(F&& show) {
  // run would catch the exception as well, but would reject with its bare text; catching it here
  // adds that the dialog was what failed.
  try {
    return show();
  } catch (const std::exception& e) {
    return support::make_error("The file dialog task failed: {}", e.what());
  }
}

const std::vector<Command>& commands() {
  namespace ext = commands::extensions;
  namespace streams = commands::streams;
  // Built once, on the first call, and kept until the program ends. The handlers made in install
  // hold references to these rows, so the table must stay static and unchanged. To add a command,
  // add a row; install picks it up.
  static const std::vector<Command> table = {
      {"quorrel_login", CommandKind::Task,
       [](const Args& a, const CommandContext& c, const Responder& r) {
         // Arguments are read in this order, so when both are missing the refusal names the
         // e-mail.
         auto email = a.text("email");
         auto password = a.text("password");
         answer(r, commands::quorrel::quorrel_login(email, password, *c.state));
       }},
      {"quorrel_logout", CommandKind::Task,
       [](const Args&, const CommandContext& c, const Responder& r) {
         answer(r, commands::quorrel::quorrel_logout(*c.state));
       }},
      {"quorrel_get_auth_info", CommandKind::Immediate,
       [](const Args&, const CommandContext& c, const Responder& r) {
         answer(r, commands::quorrel::quorrel_get_auth_info(*c.state));
       }},
      {"quorrel_get_user_info", CommandKind::Immediate,
       [](const Args&, const CommandContext& c, const Responder& r) {
         answer(r, commands::quorrel::quorrel_get_user_info(*c.state));
       }},
      {"quorrel_get_initial_language", CommandKind::Immediate,
       [](const Args&, const CommandContext& c, const Responder& r) {
         r.resolve(commands::quorrel::quorrel_get_initial_language(*c.state));
       }},
      {"pick_folder", CommandKind::Task,
       [](const Args& a, const CommandContext& c, const Responder& r) {
         auto title = a.optional_text("title");
         answer_optional(r, guarded_dialog([&] {
                           return commands::dialog::pick_folder(c.dialogs, std::move(title));
                         }));
       }},
      {"pick_save_file", CommandKind::Task,
       [](const Args& a, const CommandContext& c, const Responder& r) {
         auto name = a.optional_text("defaultName");
         auto filter = a.optional_text("filterName");
         auto extensions = a.optional_texts("extensions");
         auto chosen = guarded_dialog([&] {
           return commands::dialog::pick_save_file(c.dialogs, std::move(name), std::move(filter),
                                                   std::move(extensions));
         });
         // Records the path before the answer goes out, so that a write_export_file call sent on
         // receiving that answer already finds it. A failed or cancelled dialog records nothing.
         if (chosen.ok() && *chosen) commands::export_file::remember_chosen(**chosen);
         answer_optional(r, chosen);
       }},
      {"write_export_file", CommandKind::Task,
       [](const Args& a, const CommandContext&, const Responder& r) {
         auto path = a.text("path");
         auto contents = a.text("contents");
         // The page supplies the path, so it is checked against those remembered by pick_save_file
         // before anything is written. Dropping this check would let a call write to any path the
         // process can reach.
         if (!commands::export_file::was_chosen(path)) {
           return r.reject(fmt::format(
               "Refusing to write {}: only a file chosen in the save dialog can be written", path));
         }
         auto written = commands::export_file::write_export_file(path, contents);
         if (written.ok()) {
           r.resolve(nullptr);
         } else {
           r.reject(written.error().display());
         }
       }},
      // On the delivering thread: the page asks for its answer later, so that thread is
      // already a kept worker; a call answered at once holds its thread until the answer either way.
      {"send_message", CommandKind::Immediate,
       [](const Args& a, const CommandContext& c, const Responder& r) {
         auto message = a.text("message");
         answer(r, bridge::send_message(message, *c.state, c.app));
       }},
      {"stream_get_stats", CommandKind::Task,
       [](const Args&, const CommandContext&, const Responder& r) {
         answer(r, streams::stream_get_stats());
       }},
      {"stream_write_from_ostrel", CommandKind::Task,
       [](const Args& a, const CommandContext&, const Responder& r) {
         // Read with any(), so null is a valid record to write, and objects, numbers and strings
         // pass without conversion.
         auto data = a.any("data");
         answer(r, streams::stream_write_from_ostrel(data));
       }},
      {"stream_read_to_ostrel", CommandKind::Task,
       [](const Args&, const CommandContext&, const Responder& r) {
         answer(r, streams::stream_read_to_ostrel());
       }},
      {"get_stream_manager_stats", CommandKind::Task,
       [](const Args&, const CommandContext& c, const Responder& r) {
         r.resolve(streams::get_stream_manager_stats(*c.state));
       }},
      {"get_request_tracker_stats", CommandKind::Task,
       [](const Args&, const CommandContext& c, const Responder& r) {
         r.resolve(streams::get_request_tracker_stats(*c.state));
       }},
      {"get_connected_toviks", CommandKind::Immediate,
       [](const Args&, const CommandContext& c, const Responder& r) {
         r.resolve(ext::get_connected_toviks(*c.state));
       }},
      {"get_extension_ui_bundle", CommandKind::Immediate,
       [](const Args& a, const CommandContext& c, const Responder& r) {
         auto id = a.text("extensionId");
         answer(r, ext::get_extension_ui_bundle(id, *c.state));
       }},
      {"get_extension_manifests", CommandKind::Immediate,
       [](const Args&, const CommandContext& c, const Responder& r) {
         r.resolve(json(ext::get_extension_manifests(*c.state)));
       }},
      {"read_extension_config", CommandKind::Immediate,
       [](const Args&, const CommandContext&, const Responder& r) {
         answer_optional(r, ext::read_extension_config());
       }},
      {"get_extensions_ready", CommandKind::Immediate,
       [](const Args&, const CommandContext& c, const Responder& r) {
         // The acquire load makes what another thread wrote before a release store of this flag
         // visible to the reader that sees it set.
         r.resolve(c.state->extensions_ready.load(std::memory_order_acquire));
       }},
      {"quorrel_github_login", CommandKind::Task,
       [](const Args&, const CommandContext& c, const Responder& r) {
         answer(r, commands::quorrel::quorrel_github_login(*c.state, announcing_opener(c.app)));
       }},
      {"quorrel_github_cancel", CommandKind::Immediate,
       [](const Args&, const CommandContext&, const Responder& r) {
         ::quorrel::services::api::github_link::cancel_browser_authorizations();
         // Resolves with null whether or not an authorization was waiting. Being immediate, the
         // command needs no kept worker, so it gets through even while sign-ins occupy them.
         r.resolve(nullptr);
       }},
      {"quorrel_github_register", CommandKind::Task,
       [](const Args& a, const CommandContext& c, const Responder& r) {
         auto ticket = a.text("ticket");
         auto email = a.text("email");
         // Optional: without it nullopt is passed on, and the choice of a language is left to the
         // registration.
         auto lang = a.optional_text("lang");
         answer(r, commands::quorrel::quorrel_github_register(*c.state, ticket, email, lang));
       }},
      {"quorrel_github_link", CommandKind::Task,
       [](const Args&, const CommandContext& c, const Responder& r) {
         answer(r, commands::quorrel::quorrel_github_link(*c.state, announcing_opener(c.app)));
       }},
      {"quorrel_github_link_status", CommandKind::Task,
       [](const Args&, const CommandContext& c, const Responder& r) {
         answer(r, commands::quorrel::quorrel_github_link_status(*c.state));
       }},
      {"quorrel_github_unlink", CommandKind::Task,
       [](const Args&, const CommandContext& c, const Responder& r) {
         answer(r, commands::quorrel::quorrel_github_unlink(*c.state));
       }},
      {"quorrel_github_install_url", CommandKind::Task,
       [](const Args&, const CommandContext& c, const Responder& r) {
         answer(r, commands::quorrel::quorrel_github_install_url(*c.state));
       }},
      {"quorrel_github_directory_status", CommandKind::Task,
       [](const Args& a, const CommandContext& c, const Responder& r) {
         auto origin = a.text("origin");
         answer(r, commands::quorrel::quorrel_github_directory_status(*c.state, origin));
       }},
      {"quorrel_github_directory_refresh", CommandKind::Task,
       [](const Args&, const CommandContext& c, const Responder& r) {
         answer(r, commands::quorrel::quorrel_github_directory_refresh(*c.state));
       }},
      {"quorrel_apply_context", CommandKind::Task,
       [](const Args& a, const CommandContext& c, const Responder& r) {
         auto request = a.record<::quorrel::services::context::ContextRequest>("request");
         answer(r, commands::quorrel::quorrel_apply_context(request, *c.state));
       }},
      {"quorrel_send_selection", CommandKind::Task,
       [](const Args& a, const CommandContext& c, const Responder& r) {
         // All three arguments are required and are checked before anything is sent; the first one
         // that fails is named in the rejection.
         auto origin = a.text("origin");
         auto active_path = a.text("activePath");
         auto selections = a.record<std::vector<::quorrel::services::context::Selection>>("selections");
         answer(r, commands::quorrel::quorrel_send_selection(origin, active_path, selections, *c.state));
       }},
      {"suggest_intents_local", CommandKind::Task,
       [](const Args& a, const CommandContext&, const Responder& r) {
         auto files = a.record<std::vector<local_intents::DiffFile>>("diffFiles");
         // Absent or null stays nullopt, which the suggestion code receives as such. A missing or
         // unreadable `diffFiles` still rejects the call, since that happens before the resolve
         // below.
         auto existing = a.optional_record<std::vector<local_intents::ExistingIntentContext>>("existingIntents");
         // Always resolves: a failure is the answer's "success": false and "error".
         r.resolve(support::record::write<local_intents::SuggestIntentsResult, json>(
             local_intents::suggest_intents_local(files, existing)));
       }},
  };
  return table;
}

// Runs one body on the current thread and turns what it throws into a rejection, so that the page
// gets an answer in those cases too.
void run(const Command& command, const json& args, const CommandContext& ctx,
         const Responder& responder) {
  // Args keeps a reference to this string, so it has to live until the body has returned.
  const std::string name = command.name;
  try {
    command.body(Args(name, args), ctx, responder);
  } catch (const ArgumentError& e) {
    // ArgumentError doesn't derive from std::exception, so the handler below wouldn't catch it;
    // without this clause a refused argument would escape from run.
    responder.reject(e.text);
  } catch (const std::exception& e) {
    // A failing body answers with its text rather than taking the application down.
    responder.reject(e.what());
  }
}

}  // namespace

void install(shell::CommandRegistry& registry, CommandContext ctx) {
  // The handlers share one constant context. Each holds a shared_ptr to it, which keeps the
  // process manager alive for as long as any handler exists.
  auto shared = std::make_shared<const CommandContext>(std::move(ctx));
  for (const auto& command : commands()) {
    // `command` is captured by reference, which holds because commands() returns a reference to
    // its static table. Returning the table by value would leave the handlers with dangling rows.
    registry.add_async(command.name, command.kind,
                       [shared, &command](const json& args, Responder responder) {
                         run(command, args, *shared, responder);
                       });
  }
}

}  // namespace commands::table
