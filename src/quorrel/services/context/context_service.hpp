// Editor context labels per client and file, and uploads of them and of selections.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "support/error.hpp"
#include "support/record.hpp"

namespace quorrel::services::api {
class ApiService;
}

namespace quorrel::services::context {

using support::Result;

// The most lines the selections of one context request may span, all of them together.
inline constexpr std::int64_t MAX_REQUEST_LINES = 100000;

struct Position {
  std::int32_t line = 0;
  std::int32_t character = 0;
  static const support::record::Spec& record_spec();
};

// An editor selection; only the lines of start and end are used here, the rest is passed on.
struct Selection {
  Position active;
  Position anchor;
  Position end;
  Position start;
  static const support::record::Spec& record_spec();
};

enum class ContextOperation { add, del };
constexpr std::array<support::record::Variant<ContextOperation>, 2> record_variants(ContextOperation) {
  return {{{ContextOperation::add, "add"}, {ContextOperation::del, "del"}}};
}

struct ContextRequest {
  std::string fpath;
  std::vector<Selection> selections;
  std::optional<std::string> rel;
  std::optional<std::vector<std::string>> context;
  ContextOperation op = ContextOperation::add;
  std::string quv;
  static const support::record::Spec& record_spec();
};

struct LineContext {
  std::int32_t line = 0;
  std::vector<std::string> context;
  static const support::record::Spec& record_spec();
};

struct FileContext {
  std::string user;
  std::string repo;
  std::string file;
  std::vector<LineContext> lines;
  static const support::record::Spec& record_spec();
};

struct FileInfo {
  std::string file;
  std::vector<std::string> context;
  static const support::record::Spec& record_spec();
};

struct ProjectContext {
  std::string user;
  std::string repo;
  std::vector<std::string> context;
  std::vector<FileInfo> files;
  static const support::record::Spec& record_spec();
};

struct ApplyOutcome {
  FileContext file_context;
  ProjectContext project_context;
  // The error of the upload to the cloud service; none when it went through.
  std::optional<std::string> upload_error;
};

// Finds the origin of the registered project that holds a file; none when no project does.
using OriginResolver = std::function<std::optional<std::string>(std::string_view file_path)>;

// Context labels per client and file, kept in memory for the run, and the uploads of them
// and of editor selections. Shared by reference count; safe from any thread.
class ContextService {
 public:
  explicit ContextService(std::shared_ptr<api::ApiService> api);

  // Set once by the engine after the project registry exists.
  void set_origin_resolver(OriginResolver resolver);

  // Updates the two maps, then uploads the request to "/context/apply". Refuses (changing
  // nothing) selections spanning more than MAX_REQUEST_LINES lines together.
  Result<ApplyOutcome> apply_context(ContextRequest request) const;

  // POSTs the selections to "/context/select-lines"; the reply's JSON value or the error.
  Result<nlohmann::json> send_selection(const std::string& origin, const std::string& active_path,
                                        const std::vector<Selection>& selections) const;

  // Forgets every label (a sign-out or a change of user).
  void clear() const;
  // Files and projects with labels.
  std::size_t size() const;

 private:
  std::shared_ptr<api::ApiService> api_;
  mutable std::mutex resolver_mu_;
  OriginResolver resolver_;
  mutable std::mutex files_mu_;
  mutable std::map<std::string, FileContext> files_;
  mutable std::mutex projects_mu_;
  mutable std::map<std::string, ProjectContext> projects_;
};

}  // namespace quorrel::services::context
