// The symbol that encloses a line range of a file.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace quorrel::services::ast {

// {"symbol": null or the symbol, "language": ...}, with "error" when the file could not be read
// or parsed. The file path is relative to the repository folder, or absolute.
nlohmann::json enclosing_symbol(const std::string& repo_path, const std::string& file_path,
                                std::uint32_t start_line, std::uint32_t end_line);

}  // namespace quorrel::services::ast
