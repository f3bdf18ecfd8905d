// The "ast" handler that finds the symbol enclosing a line range of a file.
#include "quorrel/handlers/ast.hpp"

#include <filesystem>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "quorrel/binder.hpp"
#include "quorrel/services/ast/ast_service.hpp"
#include "support/fs.hpp"
#include "support/utf8.hpp"

namespace quorrel::handlers::ast {

using nlohmann::json;
using services::ast::AstService;
namespace anchor = services::ast::semantic_anchor;

const support::record::Spec& GetEnclosingSymbolRequest::record_spec() {
  using R = GetEnclosingSymbolRequest;
  namespace rec = support::record;
  static const rec::Spec spec{"GetEnclosingSymbolRequest",
                              {
                                  rec::field<&R::repo_path>("repoPath"),
                                  rec::field<&R::file_path>("filePath"),
                                  rec::field<&R::start_line>("startLine"),
                                  rec::field<&R::end_line>("endLine"),
                              }};
  return spec;
}

namespace {

// The whole file as UTF-8 text.
support::Result<std::string> read_text_file(const std::filesystem::path& path) {
  auto bytes = support::fs::read_file(path);
  if (!bytes.ok()) return bytes.error();
  if (!support::utf8::is_valid(*bytes)) {
    return support::make_error("{} is not valid UTF-8 text", path.string());
  }
  return std::move(bytes).value();
}

json enclosing_symbol(const GetEnclosingSymbolRequest& request) {
  // An absolute file path replaces the repository folder when joined.
  const std::filesystem::path joined =
      std::filesystem::path(request.repo_path) / std::filesystem::path(request.file_path);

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
                  support::utf8::lossy(request.file_path), ext);
    return json{{"symbol", nullptr}, {"language", "Unknown"}};
  }
  const std::string language_name(anchor::display_name(language));

  auto found =
      AstService::find_containing_symbol(*content, language, request.start_line, request.end_line);
  if (!found.ok()) {
    const std::string reason = found.error().chain();
    spdlog::warn("ast:get-enclosing-symbol parse failed for {}: {}",
                 support::utf8::lossy(request.file_path), reason);
    return json{{"symbol", nullptr}, {"language", language_name}, {"error", "parse failed: " + reason}};
  }
  if (!found->has_value()) return json{{"symbol", nullptr}, {"language", language_name}};

  const anchor::ParsedSymbol& symbol = **found;
  return json{{"symbol",
               {{"name", symbol.name},
                {"fullyQualifiedName", symbol.fully_qualified_name},
                {"kind", std::string(anchor::display_name(symbol.kind))},
                {"startLine", symbol.start_line},
                {"endLine", symbol.end_line},
                {"signature", symbol.signature}}},
              {"language", language_name}};
}

}  // namespace

support::Result<QuorrelResponse> GetEnclosingSymbolHandler::handle(const IpcMessage& msg) {
  auto request = support::record::read<GetEnclosingSymbolRequest>(msg.data);
  if (!request.ok()) return request.error();
  return QuorrelResponse{"ast", "get-enclosing-symbol", enclosing_symbol(*request), msg.quv,
                         msg.agent_id};
}

void bind_actions(state::Binder& binder) {
  binder.bind<GetEnclosingSymbolRequest>(
      "ast", "get-enclosing-symbol",
      [](state::QuorrelState&, const IpcMessage&, const GetEnclosingSymbolRequest& request) -> state::Outcome {
        return enclosing_symbol(request);
      });
}

}  // namespace quorrel::handlers::ast
