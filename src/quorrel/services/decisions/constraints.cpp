// Project constraints: built-in defaults and parsing of a repository's CONSTRAINTS.md.
#include "quorrel/services/decisions/constraints.hpp"

#include <optional>
#include <system_error>

#include <re2/re2.h>
#include <spdlog/spdlog.h>

#include "support/fs.hpp"
#include "support/lines.hpp"
#include "support/text.hpp"
#include "support/utf8.hpp"

namespace quorrel::services::decisions {

namespace fs = std::filesystem;

// Supplies project constraints, either from a fixed built-in list or from a CONSTRAINTS.md in a
// repository folder. Loading takes the first candidate path that exists, reads it through a helper
// bounded to the folder, checks that the text is UTF-8 and hands it to the parser. Loading does
// not fall back to the built-in list: when no file is found the result is an empty vector.
std::vector<ProjectConstraint> get_default_constraints() {
  return {
      {"zero-knowledge", "Privacy & Security",
       "The API cannot see unencrypted content of intents, decisions, or diffs. All semantic analysis happens "
       "client-side."},
      {"encrypted-at-rest", "Privacy & Security",
       "Sensitive data must be encrypted when stored locally using EncryptionService."},
      {"offline-capable", "Availability", "Core functionality must work without network connectivity."},
      {"local-first", "Availability", "Operations complete locally first, then sync to cloud."},
      {"multi-client", "Architecture", "Must support multiple simultaneous editor connections."},
      {"ostrel-required", "Architecture", "MCP tools require Ostrel to be running. Quorrel is the execution engine."},
  };
}

// Makes one pass, holding a pending constraint that is emitted when the next heading or the end of
// the text arrives. The lines "## Availability", "### offline", "Works without", "a network." give
// {"offline", "Availability", "Works without a network."}.
std::vector<ProjectConstraint> parse_constraints_file(std::string_view text) {
  // Whitespace must follow the second "#", so a "### id" line cannot be taken for a category.
  static const RE2 category_re(R"(^##\s+(.+)$)");
  static const RE2 constraint_re(R"(^###\s+(\S+)$)");

  std::vector<ProjectConstraint> out;
  std::string category;
  std::string id;
  std::string description;
  bool open = false;
  const auto close = [&] {
    if (open && !id.empty()) out.push_back({id, category, support::text::trimmed(description)});
  };

  bool stopped = false;
  support::lines::Reader lines(text);
  while (const auto raw = lines.next()) {
    const std::string line = support::text::trimmed(*raw);

    // Tested before the category pattern, which these headings would also match. They end parsing
    // only while a constraint is pending.
    if (open && (line.starts_with("## How to Use") || line.starts_with("## Adding New"))) {
      close();
      open = false;
      stopped = true;
      break;
    }
    std::string captured;
    if (RE2::FullMatch(line, category_re, &captured)) {
      close();
      category = captured;
      id.clear();
      description.clear();
      // Until the next "### id" heading, text under the category heading belongs to no constraint
      // and is dropped.
      open = false;
    } else if (RE2::FullMatch(line, constraint_re, &captured)) {
      close();
      id = captured;
      description.clear();
      open = true;
    } else if (open && !line.empty()) {
      if (!description.empty()) description += ' ';
      description += line;
    }
  }
  // The last constraint has no later heading to flush it, so the end of the text does.
  if (!stopped) close();
  spdlog::debug("Parsed {} constraints from CONSTRAINTS.md", out.size());
  return out;
}

support::Result<std::vector<ProjectConstraint>> load_constraints_from_repo(const fs::path& folder) {
  std::optional<fs::path> found;
  for (const fs::path& candidate :
       {folder / "CONSTRAINTS.md", folder / ".github" / "CONSTRAINTS.md", folder / "docs" / "CONSTRAINTS.md"}) {
    // With an error code, a failed existence check does not throw; the candidate counts as absent
    // and the next one is tried.
    std::error_code ec;
    if (fs::exists(candidate, ec)) {
      found = candidate;
      break;
    }
  }
  if (!found) {
    spdlog::debug("No CONSTRAINTS.md found in {}", folder.string());
    return std::vector<ProjectConstraint>{};
  }
  spdlog::debug("Found CONSTRAINTS.md at {}", found->string());
  // A CONSTRAINTS.md that is a link out of the repository is not read.
  auto text = support::fs::read_within(folder, found->lexically_relative(folder));
  // A file that exists but cannot be read ends the load with an error; later candidates are not
  // tried.
  if (!text.ok()) return text.error().context(fmt::format("Failed to read {}", found->string()));
  if (!support::utf8::is_valid(*text)) {
    return support::Error(fmt::format("Failed to read {}", found->string()),
                          support::Error("stream did not contain valid UTF-8"));
  }
  return parse_constraints_file(*text);
}

}  // namespace quorrel::services::decisions
