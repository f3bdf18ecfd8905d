// Who is changing which lines of a file, as the cloud service reports it.

#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "quorrel/services/api/api_service.hpp"
#include "quorrel/services/diff/diff_service.hpp"
#include "quorrel/services/diff/sections.hpp"
#include "support/json.hpp"
#include "support/record.hpp"
#include "support/text.hpp"

namespace quorrel::services::diff {

using nlohmann::json;
using support::Error;
namespace rec = support::record;

namespace {

// Turns the service's JSON reply about one file into a Workstate, and merges its per-SHA line
// lists into one sorted list. DiffService::download_workstate builds the query and hands the reply
// to parse_workstate, which reads the outer record and then decodes its nested members through
// read_map, read_file and the record reader. A failure at any step is returned as an error, so a
// partly filled Workstate never comes out. Records may be JSON objects or arrays by position, so
// the order of fields in a spec matters as much as the names.
struct UserRecord {
  std::string id;
  std::string email;
  std::optional<std::string> name;
  std::optional<std::string> avatar;
  static const rec::Spec& record_spec() {
    using R = UserRecord;
    static const rec::Spec spec{"WorkstateUser",
                                {rec::field<&R::id>("_id"), rec::field<&R::email>("email"),
                                 rec::field<&R::name>("name"), rec::field<&R::avatar>("avatar")}};
    return spec;
  }
};

// The value type read_map uses for "changes", where the key is the user. read_file moves the
// members into a FileUserChange in this order.
struct ChangeRecord {
  std::string sha;
  std::vector<std::vector<std::int32_t>> lines;
  std::string s3key;
  static const rec::Spec& record_spec() {
    using R = ChangeRecord;
    static const rec::Spec spec{"FileUserChange",
                                {rec::field<&R::sha>("sha"), rec::field<&R::lines>("lines"),
                                 rec::field<&R::s3key>("s3key")}};
    return spec;
  }
};

// The map member stays raw here and is read below.
struct FileRecord {
  std::string id;
  std::string repo;
  std::string file;
  // Empty both for an absent and for a null member, so read_file does not use it and goes back to
  // the JSON through raw_member.
  std::optional<json> changes;
  static const rec::Spec& record_spec() {
    using R = FileRecord;
    // "changes" is the fourth field, index 3, and read_file passes that number to raw_member.
    // Moving a field here means changing the index there too.
    static const rec::Spec spec{"WorkstateFile",
                                {rec::field<&R::id>("_id"), rec::field<&R::repo>("repo"),
                                 rec::field<&R::file>("file"), rec::field<&R::changes>("changes")}};
    return spec;
  }
};

struct WorkstateRecord {
  // The first three members stay raw because each has its own rule for what counts as empty;
  // parse_workstate applies them.
  std::optional<json> agg;
  std::optional<json> file;
  std::optional<json> users;
  std::optional<std::vector<std::string>> tree;
  static const rec::Spec& record_spec() {
    using R = WorkstateRecord;
    // "file" has to stay at index 1, the position parse_workstate gives to raw_member.
    static const rec::Spec spec{"Workstate",
                                {rec::field<&R::agg>("agg"), rec::field<&R::file>("file"),
                                 rec::field<&R::users>("users"), rec::field<&R::tree>("tree")}};
    return spec;
  }
};

// The member of a record given as an object or as an array by position; the record reader
// reads absent and null alike, so presence is looked up here.
const json* raw_member(const json& record, std::string_view key, std::size_t index) {
  if (record.is_object()) {
    auto it = record.find(std::string(key));
    // The pointer reaches into `record`, so it is good only while the caller keeps that JSON value
    // alive and unchanged.
    return it == record.end() ? nullptr : &*it;
  }
  // An array too short for the index counts as an absent member: a file record of three elements
  // has no index 3 and so no changes.
  if (record.is_array() && index < record.size()) return &record[index];
  return nullptr;
}

// Reads a JSON object into a map ordered by key, each value through the record reader. The first
// value that fails ends the read with its error, and the entries gathered so far are dropped.
template <typename T>
Result<std::map<std::string, T>> read_map(const json& value) {
  if (!value.is_object()) return rec::detail::invalid_type(value, "a map");
  std::map<std::string, T> out;
  for (const auto& [key, item] : value.items()) {
    T v{};
    if (auto read = rec::read_value(item, v); !read.ok()) return read.error();
    out.emplace(key, std::move(v));
  }
  return out;
}

// Works in two passes: the record reader checks the whole record, then "changes" is decoded from
// the same JSON, where null and absent can still be told apart.
Result<WorkstateFile> read_file(const json& value) {
  auto record = rec::read<FileRecord>(value);
  if (!record.ok()) return record.error();
  WorkstateFile out{record->id, record->repo, record->file, {}};
  // Absent changes are none; a null one is a wrong type.
  if (const json* raw = raw_member(value, "changes", 3); raw != nullptr) {
    auto changes = read_map<ChangeRecord>(*raw);
    if (!changes.ok()) return changes.error();
    for (auto& [user, c] : *changes) {
      out.changes.emplace(user, FileUserChange{std::move(c.sha), std::move(c.lines), std::move(c.s3key)});
    }
  }
  return out;
}

// The text arrives already formatted, so callers build it even when nothing is present; the size
// lookups in download_workstate need their own guard for that reason.
std::string optional_text(bool present, const std::string& text) { return present ? text : "None"; }

}  // namespace

Result<Workstate> parse_workstate(const json& value) {
  auto record = rec::read<WorkstateRecord>(value);
  if (!record.ok()) return record.error();
  Workstate out;
  // An empty object here still gives a map that is present, with no entries; only an absent or
  // null agg leaves it unset.
  if (record->agg) {
    auto agg = read_map<std::vector<std::int32_t>>(*record->agg);
    if (!agg.ok()) return agg.error();
    out.agg = std::move(agg).value();
  }
  if (const json* raw = raw_member(value, "file", 1); raw != nullptr) {
    // An empty object stands for no file and leaves out.file unset. A null is not taken as absent:
    // it goes on to read_file like any other value.
    if (!(raw->is_object() && raw->empty())) {
      auto file = read_file(*raw);
      if (!file.ok()) return file.error();
      out.file = std::move(file).value();
    }
  }
  if (record->users) {
    // This check has to come before the loop, since iterating a JSON value does not fail on a
    // wrong type: an object would yield its values and a number would yield itself once.
    if (auto size = rec::detail::sequence_size(*record->users); !size.ok()) return size.error();
    std::vector<WorkstateUser> users;
    for (const auto& item : *record->users) {
      auto user = rec::read<UserRecord>(item);
      if (!user.ok()) return user.error();
      users.push_back(WorkstateUser{user->id, user->email, user->name, user->avatar});
    }
    // An empty list is left unset, so a present out.users holds at least one user.
    if (!users.empty()) out.users = std::move(users);
  }
  out.tree = std::move(record->tree);
  return out;
}

Result<Workstate> DiffService::download_workstate(const std::string& origin, const std::string& fpath,
                                                  const std::string& client_id) const {
  // The service knows the file by the name the uploads list it under; a backslash is a
  // byte of the name.
  const std::string file = sections::file_path_name(fpath);
  // Each value is encoded by itself before joining; otherwise an "&" in a file name would end the
  // fpath value and begin another parameter.
  const std::string path = "/repos/workstate?origin=" + support::text::percent_encode_query_value(origin) +
                           "&fpath=" + support::text::percent_encode_query_value(file) +
                           "&clientId=" + support::text::percent_encode_query_value(client_id);
  spdlog::debug("WORKSTATE API: Requesting endpoint: {}", path);
  auto reply = api_->make_authenticated_request("GET", path);
  if (!reply.ok()) return reply.error();
  const json& value = *reply;

  // This branch only logs. A reply that is not an object is still parsed below, since a record may
  // also come as an array.
  spdlog::debug("WORKSTATE API: Raw response is object: {}", value.is_object());
  if (value.is_object()) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : value.items()) keys.push_back(k);
    spdlog::debug("WORKSTATE API: Response keys: {}", support::json::dump(json(keys)));
    if (auto it = value.find("agg"); it != value.end()) {
      spdlog::debug("WORKSTATE API: agg field - is_null: {}, is_object: {}, value: {}", it->is_null(),
                   it->is_object(), support::json::dump(*it));
    } else {
      spdlog::debug("WORKSTATE API: No 'agg' field in response");
    }
    if (auto it = value.find("users"); it != value.end()) {
      spdlog::debug("WORKSTATE API: users field - is_null: {}, is_array: {}, value: {}", it->is_null(),
                   it->is_array(), support::json::dump(*it));
    } else {
      spdlog::debug("WORKSTATE API: No 'users' field in response");
    }
    if (auto it = value.find("file"); it != value.end()) {
      spdlog::debug("WORKSTATE API: file field - is_null: {}, is_object: {}", it->is_null(), it->is_object());
    } else {
      spdlog::debug("WORKSTATE API: No 'file' field in response");
    }
  } else {
    spdlog::debug("WORKSTATE API: Response is not an object, value: {}", support::json::dump(value));
  }

  // A reply that does not parse is logged whole and its error gets a new prefix, while a failed
  // request was already returned above with its own error.
  auto parsed = parse_workstate(value);
  if (!parsed.ok()) {
    spdlog::warn("WORKSTATE API: Failed to parse workstate: {}", parsed.error().message());
    spdlog::warn("WORKSTATE API: Response that failed to parse: {}", support::json::dump(value));
    return support::make_error("Failed to parse workstate response: {}", parsed.error().message());
  }
  spdlog::debug("WORKSTATE API: Successfully parsed workstate structure");
  spdlog::debug("WORKSTATE API: Parsed workstate - agg: {}, users: {}, file: {}",
               optional_text(parsed->agg.has_value(),
                             fmt::format("Some(\"{} entries\")", parsed->agg ? parsed->agg->size() : 0)),
               optional_text(parsed->users.has_value(),
                             fmt::format("Some(\"{} users\")", parsed->users ? parsed->users->size() : 0)),
               parsed->file.has_value());
  return parsed;
}

// Gives the union of all SHAs' lines in ascending order. With {a: [5, 2], b: [2, 9]} the gathered
// list is 5, 2, 2, 9 and the result 2, 5, 9; an empty map gives an empty list.
std::vector<std::int32_t> DiffService::get_highlighted_lines(
    const std::map<std::string, std::vector<std::int32_t>>& agg) {
  spdlog::debug("get_highlighted_lines: Processing {} SHAs", agg.size());
  std::vector<std::int32_t> out;
  for (const auto& [sha, lines] : agg) {
    spdlog::trace("  SHA {}: {} lines changed", support::text::truncate_chars(sha, 8), lines.size());
    out.insert(out.end(), lines.begin(), lines.end());
  }
  std::sort(out.begin(), out.end());
  // unique drops only equal neighbours, so it depends on the sort just before it.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  spdlog::debug("get_highlighted_lines: Result: {} highlighted lines", out.size());
  return out;
}

}  // namespace quorrel::services::diff
