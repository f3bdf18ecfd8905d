// Readers and writers of account, token, project and prompt records.
#include "quorrel/services/api/records.hpp"

#include <array>
#include <chrono>

#include "support/json.hpp"

namespace quorrel::services::api {

namespace rec = support::record;

namespace {

// Reads a T through the field table that its record_spec() returns. The from_json functions below
// all go through this, so a record's keys are set in its table alone; User also keeps a separate
// key list.
template <typename T>
Result<T> read_record(const nlohmann::json& value) {
  return rec::read<T>(value);
}

// The counterpart of read_record, driven by the same table, so reading and writing use the same
// key names.
template <typename T>
nlohmann::json write_record(const T& value) {
  return nlohmann::json(rec::write(value));
}

// Must list the same keys as User::record_spec(). A key missing here would be stored both in its
// field and in `extra`; a key listed only here would be lost on reading.
constexpr std::array<std::string_view, 10> kUserKeys = {
    "_id", "email", "name", "avatar", "company", "phone", "createdAt", "updatedAt", "lang", "active"};

bool is_user_key(const std::string& key) {
  for (auto k : kUserKeys) {
    if (k == key) return true;
  }
  return false;
}

}  // namespace

// Ties each member to its JSON key. The table is a function-local static, built once on first use,
// and initialising it is safe when several threads call at the same time. The id and email are
// declared without null_when_none, unlike the optional members.
const rec::Spec& User::record_spec() {
  using R = User;
  static const rec::Spec spec{"User",
                              {
                                  rec::field<&R::id>("_id"),
                                  rec::field<&R::email>("email"),
                                  rec::field<&R::name>("name", rec::null_when_none),
                                  rec::field<&R::avatar>("avatar", rec::null_when_none),
                                  rec::field<&R::company>("company", rec::null_when_none),
                                  rec::field<&R::phone>("phone", rec::null_when_none),
                                  rec::field<&R::created_at>("createdAt", rec::null_when_none),
                                  rec::field<&R::updated_at>("updatedAt", rec::null_when_none),
                                  rec::field<&R::lang>("lang", rec::null_when_none),
                                  rec::field<&R::active>("active", rec::null_when_none),
                              }};
  return spec;
}

// Reads the listed fields first and then gathers every other key into `extra`, so that to_json can
// write them back.
Result<User> User::from_json(const nlohmann::json& value) {
  if (!value.is_object()) {
    // A list gets its own message here; other non-objects are left to the reader.
    if (value.is_array()) return support::make_error("invalid type: sequence, expected struct User");
    return read_record<User>(value);  // the reader's own type error
  }
  auto user = read_record<User>(value);
  if (!user.ok()) return user;
  // Runs only after the listed fields were read, so a failed read returns before anything is
  // collected. A key such as "plan" lands in `extra` with its value unchanged.
  for (const auto& [key, v] : value.items()) {
    if (!is_user_key(key)) user->extra.emplace(key, v);
  }
  return user;
}

// Writes the listed fields first and then adds the extras.
nlohmann::json User::to_json() const {
  nlohmann::json out = write_record(*this);
  for (const auto& [key, v] : extra) {
    // A listed field wins over an extra of the same name, so an entry put into `extra` by hand
    // cannot replace the email, for instance.
    if (!out.contains(key)) out[key] = v;
  }
  return out;
}

// Only the token and its expiry are declared without null_when_none. The expiry stays text here;
// nothing in this table parses it as a time.
const rec::Spec& TokenInfo::record_spec() {
  using R = TokenInfo;
  static const rec::Spec spec{"TokenInfo",
                              {
                                  rec::field<&R::id>("_id", rec::null_when_none),
                                  rec::field<&R::token>("token"),
                                  rec::field<&R::expires>("expires"),
                                  rec::field<&R::user>("user", rec::null_when_none),
                                  rec::field<&R::kind>("kind", rec::null_when_none),
                                  rec::field<&R::denied>("denied", rec::null_when_none),
                                  rec::field<&R::created_at>("createdAt", rec::null_when_none),
                              }};
  return spec;
}

Result<TokenInfo> TokenInfo::from_json(const nlohmann::json& value) { return read_record<TokenInfo>(value); }
nlohmann::json TokenInfo::to_json() const { return write_record(*this); }

// Both members are TokenInfo records, nested under "access" and "refresh", and neither is
// optional.
const rec::Spec& Tokens::record_spec() {
  using R = Tokens;
  static const rec::Spec spec{"Tokens",
                              {
                                  rec::field<&R::access>("access"),
                                  rec::field<&R::refresh>("refresh"),
                              }};
  return spec;
}

Result<Tokens> Tokens::from_json(const nlohmann::json& value) { return read_record<Tokens>(value); }
nlohmann::json Tokens::to_json() const { return write_record(*this); }

namespace {
// The reply with its user still raw: the user keeps keys the reader does not list.
struct RawAuthResponse {
  nlohmann::json user;
  Tokens tokens;
  // The table carries the name "AuthResponse", the public type this helper stands in for.
  static const rec::Spec& record_spec() {
    using R = RawAuthResponse;
    static const rec::Spec spec{"AuthResponse",
                                {
                                    rec::field<&R::user>("user"),
                                    rec::field<&R::tokens>("tokens"),
                                }};
    return spec;
  }
};
}  // namespace

// Reads in two steps: the envelope with its tokens first, then the raw user through
// User::from_json. Reading the user straight from a table would skip the step that fills `extra`.
// An error in either step fails the whole reply, so tokens never come back without their user.
Result<AuthResponse> AuthResponse::from_json(const nlohmann::json& value) {
  auto raw = read_record<RawAuthResponse>(value);
  if (!raw.ok()) return raw.error();
  auto user = User::from_json(raw->user);
  if (!user.ok()) return user.error();
  return AuthResponse{std::move(user).value(), std::move(raw->tokens)};
}

// Uses the strict parser, then takes the same path as an already parsed reply.
Result<AuthResponse> AuthResponse::from_text(std::string_view text) {
  auto parsed = support::json::parse_strict(text);
  if (!parsed.ok()) return parsed.error();
  return from_json(*parsed);
}

// An ordered object keeps insertion order, so "email" comes before "password"; a plain json object
// would sort its keys. The result holds the password in clear and belongs in the request body
// only.
nlohmann::ordered_json AuthCredentials::to_json() const {
  nlohmann::ordered_json out;
  out["email"] = email;
  out["password"] = password;
  return out;
}

// The key here is "last_accessed" in snake case, unlike "createdAt" in the account records.
// Renaming it would stop stored projects from being read.
const rec::Spec& RecentProject::record_spec() {
  using R = RecentProject;
  static const rec::Spec spec{"RecentProject",
                              {
                                  rec::field<&R::root>("root"),
                                  rec::field<&R::name>("name"),
                                  rec::field<&R::origin>("origin"),
                                  rec::field<&R::branch>("branch", rec::null_when_none),
                                  rec::field<&R::last_accessed>("last_accessed"),
                              }};
  return spec;
}

RecentProject RecentProject::make(std::string root, std::string name, std::string origin,
                                  std::optional<std::string> branch) {
  using namespace std::chrono;
  // The system clock's own tick varies by platform, so the time is converted to whole milliseconds
  // first: 90 seconds after the epoch gives 90000.
  const auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  return RecentProject{std::move(root), std::move(name), std::move(origin), std::move(branch),
                       static_cast<std::int64_t>(ms)};
}

Result<RecentProject> RecentProject::from_json(const nlohmann::json& value) {
  return read_record<RecentProject>(value);
}
nlohmann::json RecentProject::to_json() const { return write_record(*this); }

// All three keys are declared without null_when_none, matching members that are not optional.
const rec::Spec& ProjectGroup::record_spec() {
  using R = ProjectGroup;
  static const rec::Spec spec{"ProjectGroup",
                              {
                                  rec::field<&R::id>("id"),
                                  rec::field<&R::name>("name"),
                                  rec::field<&R::order>("order"),
                              }};
  return spec;
}

Result<ProjectGroup> ProjectGroup::from_json(const nlohmann::json& value) {
  return read_record<ProjectGroup>(value);
}
nlohmann::json ProjectGroup::to_json() const { return write_record(*this); }

// Describes one value of the catalogue object. fetch_prompts keys its map by the name in the
// catalogue, not by this `id`.
const rec::Spec& PromptEntry::record_spec() {
  using R = PromptEntry;
  static const rec::Spec spec{"PromptEntry",
                              {
                                  rec::field<&R::id>("id"),
                                  rec::field<&R::version>("version"),
                                  rec::field<&R::system>("system"),
                              }};
  return spec;
}

Result<PromptEntry> PromptEntry::from_json(const nlohmann::json& value) {
  return read_record<PromptEntry>(value);
}
nlohmann::json PromptEntry::to_json() const { return write_record(*this); }

// Replaces tokens and user together, so the state never mixes one reply's tokens with another's
// user. Extras of the former user are not merged in. It takes no lock itself; a state shared
// between threads is reached through SharedAuthState::with.
void AuthState::set_auth(AuthResponse response) {
  tokens = std::move(response.tokens);
  user = std::move(response.user);
}

}  // namespace quorrel::services::api
