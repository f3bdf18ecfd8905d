// Project constraints read from a repository's CONSTRAINTS.md, and the defaults.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace quorrel::services::decisions {

struct ProjectConstraint {
  std::string id;
  std::string category;
  std::string description;

  bool operator==(const ProjectConstraint&) const = default;
};

// The constraints of the first CONSTRAINTS.md found in the folder, its ".github" or its
// "docs" folder; empty when there is none; an error when the file found cannot be read.
support::Result<std::vector<ProjectConstraint>> load_constraints_from_repo(const std::filesystem::path& folder);

// "## Category" headings group "### id" headings; the lines under an id are its description.
std::vector<ProjectConstraint> parse_constraints_file(std::string_view text);

std::vector<ProjectConstraint> get_default_constraints();

}  // namespace quorrel::services::decisions
