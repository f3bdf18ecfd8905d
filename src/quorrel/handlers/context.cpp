// The editor's context lines, opened files and selected lines.
#include "quorrel/handlers/context.hpp"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "quorrel/binder.hpp"
#include "quorrel/state.hpp"

namespace quorrel::handlers {

namespace record = support::record;

const record::Spec& ContextSelectRequest::record_spec() {
  using R = ContextSelectRequest;
  // Built on the first call and kept from then on, so the returned reference stays valid.
  // `selections` is marked defaulted here, unlike in ContextApplyRequest, because a line may be
  // named by `lineNumber` alone.
  static const record::Spec spec{"ContextSelectRequest",
                                 {record::field<&R::fpath>("fpath"), record::field<&R::line_number>("lineNumber"),
                                  record::field<&R::selections>("selections", record::defaulted),
                                  record::field<&R::quv>("quv"), record::field<&R::origin>("origin"),
                                  record::field<&R::project_root>("projectRoot")}};
  return spec;
}

const record::Spec& ContextApplyRequest::record_spec() {
  using R = ContextApplyRequest;
  static const record::Spec spec{"ContextApplyRequest",
                                 {record::field<&R::fpath>("fpath"), record::field<&R::selections>("selections"),
                                  record::field<&R::rel>("rel"), record::field<&R::context>("context"),
                                  record::field<&R::op>("op"), record::field<&R::quv>("quv")}};
  return spec;
}

}  // namespace quorrel::handlers

namespace quorrel::handlers::context {

using nlohmann::json;
using support::Result;

// Works on text alone and never touches the disk, so links and ".." are not resolved. Root
// "/w/app/" and file "/w/app/src/x.ts" give "src/x.ts"; a file equal to the root gives an empty
// string.
std::string relative_file_path(const std::string& fpath, const std::string& project_root) {
  if (project_root.empty()) return fpath;
  std::string root = project_root;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  // The root "/" becomes empty so that the boundary test below looks at the file's leading slash.
  // Left as "/", it would look at the "w" of "/w/x.ts" and return the path unchanged instead of
  // "w/x.ts".
  if (root == "/") root.clear();
  if (fpath.compare(0, root.size(), root) != 0) return fpath;
  // "/w/app2/x.ts" is not inside "/w/app": the root must end where a component ends.
  if (fpath.size() > root.size() && fpath[root.size()] != '/') return fpath;
  // Skips every slash after the root, so a doubled separator cannot leave the result looking
  // absolute.
  std::size_t start = root.size();
  while (start < fpath.size() && fpath[start] == '/') ++start;
  return fpath.substr(start);
}

namespace {

Result<json> apply(state::QuorrelState&, const IpcMessage&, const ContextApplyRequest&) {
  spdlog::info("Handling context:apply request");
  return json{{"status", "ok"}};
}

Result<json> open_rel(state::QuorrelState&, const IpcMessage&) {
  spdlog::info("Handling context:open-rel request");
  return json{{"status", "ok"}};
}

Result<json> select_lines(state::QuorrelState&, const IpcMessage&, const ContextSelectRequest& r) {
  spdlog::info("Handling context:select-lines request");
  // An explicit `lineNumber` wins and is passed through as it is. Otherwise the active end of the
  // first selection is used, and further selections are ignored.
  std::optional<std::uint64_t> line;
  if (r.line_number) {
    line = *r.line_number;
  } else if (!r.selections.empty()) {
    // Editors count from 0; replies count from 1. A negative line never names a line.
    const std::int64_t active = r.selections.front().active.line;
    if (active >= 0) line = static_cast<std::uint64_t>(active) + 1;
  }
  if (!line) {
    spdlog::warn("context:select-lines missing line number. fpath='{}'", r.fpath);
    return support::Error("Missing line number");
  }
  std::string file_path = r.fpath;
  // The path is shortened only when both `origin` and `projectRoot` were sent; with either missing
  // it goes back as received.
  if (r.origin && r.project_root) file_path = relative_file_path(r.fpath, *r.project_root);
  return json{{"assigned", false}, {"filePath", file_path}, {"intentIds", json::array()}, {"lineNumber", *line}};
}

}  // namespace

void bind_actions(state::Binder& binder) {
  binder.bind<ContextApplyRequest>("context", "apply", apply);
  binder.bind("context", "open-rel", open_rel);
  // A failure carries the same `assigned`, `intentIds` and `filePath` keys as a success, so a
  // caller can read them either way.
  binder.bind<ContextSelectRequest>("context", "select-lines", select_lines)
      .fails_as(state::Failure::ErrorData, {{"assigned", false}, {"intentIds", nlohmann::json::array()}})
      .with_failure_keys("filePath", [](nlohmann::json& data, const IpcMessage& msg, const support::Error&) {
        // The callback gets the message, not the decoded request, and the failure may be that
        // decoding itself. So the data is read again, and `filePath` is empty when it does not
        // read. The path is the one sent, not the one relative to the project.
        auto request = support::record::read<ContextSelectRequest>(msg.data);
        data["filePath"] = request.ok() ? request->fpath : "";
      });
}

}  // namespace quorrel::handlers::context
