// Project record and its workstate cache, path hashing and component-wise path comparisons.
#include "quorrel/services/repo/project.hpp"

#include "support/crypto.hpp"
#include "support/utf8.hpp"

namespace quorrel::services::repo {

namespace {

// Components of a path text: "/" first for an absolute path, empty parts and "." dropped
// (a "." that starts a relative path stays, as it names the current folder).
std::vector<std::string_view> components(std::string_view s) {
  // The parts are views into the given text, so that text must outlive the result. "/a//b/./c/"
  // gives "/", "a", "b", "c", while "./a" gives ".", "a".
  std::vector<std::string_view> out;
  const bool absolute = !s.empty() && s.front() == '/';
  if (absolute) out.emplace_back("/");
  std::size_t i = 0;
  // The bound includes s.size() so that a trailing separator ends in one empty part, which is
  // dropped. For "a/" the loop sees "a" at 0 and an empty part at 2, then i becomes 3 and it
  // stops.
  while (i <= s.size()) {
    std::size_t j = s.find('/', i);
    if (j == std::string_view::npos) j = s.size();
    const std::string_view part = s.substr(i, j - i);
    if (!part.empty()) {
      const bool leading_dot = part == "." && !absolute && out.empty();
      if (part != "." || leading_dot) out.push_back(part);
    }
    i = j + 1;
  }
  return out;
}

// An empty prefix matches everything, and equal lists count as a prefix of each other.
bool prefix_of(const std::vector<std::string_view>& prefix,
               const std::vector<std::string_view>& whole) {
  if (prefix.size() > whole.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (prefix[i] != whole[i]) return false;
  }
  return true;
}

}  // namespace

Project::Project(std::string id_, std::string name_, std::filesystem::path root_,
                 std::string origin_)
    : id(std::move(id_)), name(std::move(name_)), root(std::move(root_)),
      origin(std::move(origin_)) {}

bool Project::should_throttle(std::string_view path, WallTime now) const {
  const auto it = activation_cache.find(std::string(path));
  if (it == activation_cache.end()) return false;
  if (now < it->second.cached_at) return false;
  // The comparison is strict: an entry written at this very instant is fresh, one exactly five
  // seconds old is not.
  return now - it->second.cached_at < kActivationCacheTtl;
}

std::optional<ActivationCache> Project::get_cached_activation(std::string_view path,
                                                              WallTime now) const {
  if (!should_throttle(path, now)) return std::nullopt;
  // at() cannot throw here, as should_throttle returns true only after finding the entry. A stale
  // entry is not erased; it stays until the next update for that path replaces it.
  return activation_cache.at(std::string(path));
}

void Project::update_activation_cache(std::string_view path, std::vector<Highlight> highlights,
                                      std::vector<std::string> contributors,
                                      std::vector<WorkstateUser> users,
                                      std::optional<std::vector<std::string>> tree, WallTime now) {
  // The key is the path text as given, without component cleaning, so "a/b" and "a//b" hold
  // separate entries. Writers and readers must spell a path the same way.
  activation_cache[std::string(path)] = ActivationCache{
      std::move(highlights), std::move(contributors), std::move(users), std::move(tree), now};
}

std::string path_text(const std::filesystem::path& path) {
  return support::utf8::lossy(path.native());
}

std::string hash_path(std::string_view text) {
  // Replacing invalid bytes comes before hashing, so a raw path and its path_text form give the
  // same digest.
  return support::crypto::sha256_hex(support::utf8::lossy(text)).substr(0, 16);
}

std::string hash_path(const std::filesystem::path& path) {
  return hash_path(std::string_view(path.native()));
}

std::string display_name(const std::filesystem::path& root) {
  const auto parts = components(root.native());
  if (parts.empty()) return "unknown";
  const std::string_view last = parts.back();
  // A root of "/" has the single component "/", which is no usable name; "/home/repo/" gives
  // "repo".
  if (last == "/" || last == "." || last == "..") return "unknown";
  if (!support::utf8::is_valid(last)) return "unknown";
  return std::string(last);
}

bool path_starts_with(const std::filesystem::path& path, const std::filesystem::path& root) {
  // The root is the prefix, so the arguments go in the reverse of this function's own order.
  return prefix_of(components(root.native()), components(path.native()));
}

bool path_equals(const std::filesystem::path& a, const std::filesystem::path& b) {
  return components(a.native()) == components(b.native());
}

std::optional<std::string> relative_to(const std::filesystem::path& path,
                                       const std::filesystem::path& root) {
  const auto whole = components(path.native());
  const auto prefix = components(root.native());
  if (!prefix_of(prefix, whole)) return std::nullopt;
  std::string out;
  // With root "/a/b" (3 components) and path "/a/b/c/d" (5), the loop joins indexes 3 and 4 into
  // "c/d".
  for (std::size_t i = prefix.size(); i < whole.size(); ++i) {
    if (!out.empty()) out += '/';
    out += whole[i];
  }
  return support::utf8::lossy(out);
}

std::size_t component_count(const std::filesystem::path& path) {
  return components(path.native()).size();
}

}  // namespace quorrel::services::repo
