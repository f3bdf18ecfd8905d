// The symbol that encloses a line range of a file, as the "ast" action and the edit guard report it.
#include "quorrel/services/ast/enclosing_symbol.hpp"

#include <filesystem>

#include <spdlog/spdlog.h>

#include "quorrel/services/ast/ast_service.hpp"
#include "quorrel/services/ast/semantic_anchor.hpp"
#include "support/error.hpp"
#include "support/fs.hpp"
#include "support/utf8.hpp"

namespace quorrel::services::ast {

using nlohmann::json;
namespace anchor = semantic_anchor;

namespace {

// The whole file as UTF-8 text.
support::Result<std::string> read_text_file(const std::filesystem::path& path) {
  // A read failure and text that is not UTF-8 both leave here as an error, so the caller answers
  // the two cases with the same "could not read file" reply.
  auto bytes = support::fs::read_file(path);
  if (!bytes.ok()) return bytes.error();
  if (!support::utf8::is_valid(*bytes)) {
    return support::make_error("{} is not valid UTF-8 text", path.string());
  }
  return std::move(bytes).value();
}

}  // namespace

// Failures come back as JSON with a null symbol, not as an error result. A read failure has
// "error" but no "language"; an unsupported extension has "language" set to "Unknown" and no
// "error"; a failed parse has both; a range outside every symbol has "language" alone.
json enclosing_symbol(const std::string& repo_path, const std::string& file_path, std::uint32_t start_line,
                      std::uint32_t end_line) {
  // An absolute file path replaces the repository folder when joined.
  const std::filesystem::path joined =
      std::filesystem::path(repo_path) / std::filesystem::path(file_path);

  // Reading comes before the language check, so a missing "notes.txt" is answered with a read
  // error, while one that exists is answered with language "Unknown".
  auto content = read_text_file(joined);
  if (!content.ok()) {
    const std::string reason = content.error().chain();
    spdlog::warn("ast:get-enclosing-symbol could not read {}: {}",
                 support::utf8::lossy(joined.string()), reason);
    return json{{"symbol", nullptr}, {"error", "could not read file: " + reason}};
  }

  const std::string ext = anchor::path_extension(joined.string());
  const anchor::SourceLanguage language = anchor::from_extension(ext);
  if (language == anchor::SourceLanguage::Unknown) {
    spdlog::debug("ast:get-enclosing-symbol: unsupported language for {} (ext={})",
                  support::utf8::lossy(file_path), ext);
    return json{{"symbol", nullptr}, {"language", "Unknown"}};
  }
  const std::string language_name(anchor::display_name(language));

  auto found =
      AstService::find_containing_symbol(*content, language, start_line, end_line);
  if (!found.ok()) {
    const std::string reason = found.error().chain();
    spdlog::warn("ast:get-enclosing-symbol parse failed for {}: {}",
                 support::utf8::lossy(file_path), reason);
    return json{{"symbol", nullptr}, {"language", language_name}, {"error", "parse failed: " + reason}};
  }
  // The result has two layers: the outer one says whether the parse worked, the inner optional
  // whether a symbol was found. Only past this line may both be dereferenced, as `**found` does.
  if (!found->has_value()) return json{{"symbol", nullptr}, {"language", language_name}};

  const anchor::ParsedSymbol& symbol = **found;
  // Each inner list is a pair that starts with a string, which makes nlohmann::json build objects
  // here instead of arrays.
  return json{{"symbol",
               {{"name", symbol.name},
                {"fullyQualifiedName", symbol.fully_qualified_name},
                {"kind", std::string(anchor::display_name(symbol.kind))},
                {"startLine", symbol.start_line},
                {"endLine", symbol.end_line},
                {"signature", symbol.signature}}},
              {"language", language_name}};
}

}  // namespace quorrel::services::ast
