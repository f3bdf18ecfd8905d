// Editor context records, in-memory context labels and their uploads to the cloud.
#include "quorrel/services/context/context_service.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "quorrel/services/api/api_service.hpp"
#include "support/json.hpp"

namespace quorrel::services::context {

using nlohmann::json;
namespace rec = support::record;

// ---- records -----------------------------------------------------------------------------

const rec::Spec& Position::record_spec() {
  using R = Position;
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid; the other records do the same.
  static const rec::Spec spec{"Position",
                              {rec::field<&R::line>("line"), rec::field<&R::character>("character")}};
  return spec;
}

const rec::Spec& Selection::record_spec() {
  using R = Selection;
  static const rec::Spec spec{"Selection",
                              {rec::field<&R::active>("active"), rec::field<&R::anchor>("anchor"),
                               rec::field<&R::end>("end"), rec::field<&R::start>("start")}};
  return spec;
}

const rec::Spec& ContextRequest::record_spec() {
  using R = ContextRequest;
  static const rec::Spec spec{
      "ContextRequest",
      {rec::field<&R::fpath>("fpath"), rec::field<&R::selections>("selections"),
       rec::field<&R::rel>("rel"), rec::field<&R::context>("context"), rec::field<&R::op>("op"),
       rec::field<&R::quv>("quv")}};
  return spec;
}

const rec::Spec& LineContext::record_spec() {
  using R = LineContext;
  static const rec::Spec spec{"LineContext",
                              {rec::field<&R::line>("line"), rec::field<&R::context>("context")}};
  return spec;
}

const rec::Spec& FileContext::record_spec() {
  using R = FileContext;
  static const rec::Spec spec{"FileContext",
                              {rec::field<&R::user>("user"), rec::field<&R::repo>("repo"),
                               rec::field<&R::file>("file"), rec::field<&R::lines>("lines")}};
  return spec;
}

const rec::Spec& FileInfo::record_spec() {
  using R = FileInfo;
  static const rec::Spec spec{"FileInfo",
                              {rec::field<&R::file>("file"), rec::field<&R::context>("context")}};
  return spec;
}

const rec::Spec& ProjectContext::record_spec() {
  using R = ProjectContext;
  static const rec::Spec spec{"ProjectContext",
                              {rec::field<&R::user>("user"), rec::field<&R::repo>("repo"),
                               rec::field<&R::context>("context"), rec::field<&R::files>("files")}};
  return spec;
}

// ---- service -----------------------------------------------------------------------------

namespace {

json selections_json(const std::vector<Selection>& selections) {
  // Starts as an array so that no selections are sent as [] and not as null.
  json out = json::array();
  for (const auto& s : selections) out.push_back(rec::write<Selection, json>(s));
  return out;
}

std::vector<std::string> distinct_sorted_labels(const FileContext& file) {
  // The set both removes duplicates across lines and gives the sorted order.
  std::set<std::string> labels;
  for (const auto& line : file.lines) labels.insert(line.context.begin(), line.context.end());
  return {labels.begin(), labels.end()};
}

}  // namespace

ContextService::ContextService(std::shared_ptr<api::ApiService> api) : api_(std::move(api)) {}

void ContextService::set_origin_resolver(OriginResolver resolver) {
  // May be called while requests run; a request that has already copied the old resolver finishes
  // with it.
  std::lock_guard lock(resolver_mu_);
  resolver_ = std::move(resolver);
}

// Checks the size of the request, merges the labels into the file's record, refreshes the
// project's record, then uploads. The line limits are checked before any record is touched, so a
// refused request changes nothing. A failed upload is still a successful result: the merged
// records stay and the outcome carries the message. The file and project locks are taken one after
// the other, never together, and neither is held during the upload.
Result<ApplyOutcome> ContextService::apply_context(ContextRequest request) const {
  spdlog::info("Applying context for file: {}", request.fpath);
  // Every line of a selection gets an entry that is never dropped, so one request must not be
  // able to fill memory.
  std::int64_t total = 0;
  for (const auto& s : request.selections) {
    const std::int64_t span = std::int64_t{s.end.line} - std::int64_t{s.start.line} + 1;
    if (span > MAX_REQUEST_LINES) {
      return support::make_error("Selection spans {} lines (lines {} to {}); at most {} are allowed",
                                 span, s.start.line, s.end.line, MAX_REQUEST_LINES);
    }
    // Each span is at most the bound, so the sum cannot overflow before it is refused.
    total += std::max<std::int64_t>(span, 0);
    if (total > MAX_REQUEST_LINES) {
      return support::make_error("Selections span more than {} lines together; at most {} are allowed",
                                 MAX_REQUEST_LINES, MAX_REQUEST_LINES);
    }
  }

  ApplyOutcome out;
  {
    std::lock_guard lock(files_mu_);
    // Records are kept per quv and path, so the same path under another quv has its own labels.
    // The record is edited as a copy and stored back under the same lock.
    const std::string key = request.quv + ":" + request.fpath;
    FileContext file;
    if (auto it = files_.find(key); it != files_.end()) {
      file = it->second;
    } else {
      file.user = request.quv;
      file.repo = "default";
      file.file = request.fpath;
    }
    // Line -> its entry's index, so long selections stay linear.
    std::map<std::int32_t, std::size_t> index;
    for (std::size_t i = 0; i < file.lines.size(); ++i) index.emplace(file.lines[i].line, i);
    for (const auto& s : request.selections) {
      // The counter is wider than a line number, so the loop ends even when the last line is the
      // largest 32-bit value.
      for (std::int64_t l = s.start.line; l <= s.end.line; ++l) {
        const auto line = static_cast<std::int32_t>(l);
        // A known line keeps its entry. A new one gets the current size as its index, which is
        // exactly the slot the push_back below fills, so the two must stay together.
        auto [at, added] = index.emplace(line, file.lines.size());
        if (added) file.lines.push_back(LineContext{line, {}});
        // Without labels the request still creates empty entries for its lines.
        if (!request.context) continue;
        auto& labels = file.lines[at->second].context;
        // With ["b", "c"] on a line, deleting ["b"] leaves ["c"], and adding ["a", "c"] gives
        // ["a", "b", "c"]. Deleting the last label keeps the line's entry.
        if (request.op == ContextOperation::del) {
          std::erase_if(labels, [&](const std::string& label) {
            return std::find(request.context->begin(), request.context->end(), label) !=
                   request.context->end();
          });
        } else {
          for (const auto& label : *request.context) {
            if (std::find(labels.begin(), labels.end(), label) == labels.end()) labels.push_back(label);
          }
          std::sort(labels.begin(), labels.end());
        }
      }
    }
    // Sorting has to wait until all selections are merged, because the index map holds positions
    // in this vector. Overlapping selections rely on it too.
    std::stable_sort(file.lines.begin(), file.lines.end(),
                     [](const LineContext& a, const LineContext& b) { return a.line < b.line; });
    // Stored as a copy first, since the next line moves the record into the outcome.
    files_[key] = file;
    out.file_context = std::move(file);
  }

  {
    std::lock_guard lock(projects_mu_);
    const std::string key = out.file_context.user + ":" + out.file_context.repo;
    ProjectContext project;
    if (auto it = projects_.find(key); it != projects_.end()) {
      project = it->second;
    } else {
      project.user = out.file_context.user;
      project.repo = out.file_context.repo;
    }
    const auto labels = distinct_sorted_labels(out.file_context);
    // A file appears once in its project: a later request replaces its labels instead of adding a
    // second entry.
    auto info = std::find_if(project.files.begin(), project.files.end(),
                             [&](const FileInfo& f) { return f.file == out.file_context.file; });
    if (info != project.files.end()) {
      info->context = labels;
    } else {
      project.files.push_back(FileInfo{out.file_context.file, labels});
    }
    project.context = labels;
    projects_[key] = project;
    out.project_context = std::move(project);
  }

  // The upload names the repository of the file, when a registered project holds it.
  std::optional<std::string> origin;
  {
    OriginResolver resolver;
    {
      std::lock_guard lock(resolver_mu_);
      // The resolver is copied under the lock and called outside it, so a slow resolver does not
      // hold up others and one that calls set_origin_resolver does not deadlock.
      resolver = resolver_;
    }
    if (resolver) origin = resolver(request.fpath);
  }
  // The body carries the request as given, not the merged record. An absent context is sent as
  // null, which differs from an empty list.
  json body{{"activePath", request.fpath},
            {"selections", selections_json(request.selections)},
            {"context", request.context ? json(*request.context) : json(nullptr)},
            {"op", request.op == ContextOperation::add ? "add" : "del"}};
  // The key is left out when there is no resolver or it finds nothing.
  if (origin && !origin->empty()) body["origin"] = *origin;

  spdlog::info("Applying context for file: {}", request.fpath);
  auto reply = api_->make_authenticated_request("POST", "/context/apply", body);
  if (!reply.ok()) {
    spdlog::warn("Failed to send context to API: {}", reply.error().message());
    // The failure is recorded and not returned, so callers must look at upload_error to learn of
    // it.
    out.upload_error = reply.error().message();
  } else {
    spdlog::debug("Context applied successfully via API: {}", support::json::dump(*reply));
  }
  return out;
}

// Only forwards the selection: no record is read or changed. Unlike apply_context, it returns a
// failed request to the caller as an error, and it sends the origin even when empty.
Result<json> ContextService::send_selection(const std::string& origin, const std::string& active_path,
                                            const std::vector<Selection>& selections) const {
  spdlog::info("Sending selection for file: {}", active_path);
  spdlog::info("Sending context selection for file: {}", active_path);
  json body{{"activePath", active_path}, {"origin", origin}, {"selections", selections_json(selections)}};
  auto reply = api_->make_authenticated_request("POST", "/context/select-lines", body);
  if (!reply.ok()) {
    spdlog::warn("Failed to send selection: {}", reply.error().message());
    return reply.error();
  }
  spdlog::debug("Selection sent successfully: {}", support::json::dump(*reply));
  return reply;
}

// The maps are emptied in turn under their own locks, so a concurrent size() can see the files
// gone while projects remain. The resolver is kept.
void ContextService::clear() const {
  {
    std::lock_guard lock(files_mu_);
    files_.clear();
  }
  std::lock_guard lock(projects_mu_);
  projects_.clear();
}

// Counts file records plus project records, not lines or labels: one file applied to an empty
// service gives 2. Each map is counted under its own lock, so the sum may mix two moments when
// other calls are running.
std::size_t ContextService::size() const {
  std::size_t n = 0;
  {
    std::lock_guard lock(files_mu_);
    n += files_.size();
  }
  std::lock_guard lock(projects_mu_);
  return n + projects_.size();
}

}  // namespace quorrel::services::context
