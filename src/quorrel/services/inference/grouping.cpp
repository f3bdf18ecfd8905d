// Batching commits by pull request and shared files, and the token and cost estimate.
#include "quorrel/services/inference/grouping.hpp"
#include "support/lowercase.hpp"

#include <algorithm>
#include <cmath>
#include <map>

namespace quorrel::services::inference::grouping {

namespace {

// Turns an ordered commit list into batches of indices and derives a token and cost estimate from
// those batches. Grouping runs in two stages: commits are gathered into groups by pull request or
// by shared file paths, then whole groups are packed in order into batches up to a limit. Indices
// refer to positions in the caller's commit vector, so that vector must stay unchanged while
// batches are in use. The estimate calls the same batching with a limit of 50, and its second-pass
// figures build on the first-pass story count.
bool overlaps(const std::unordered_set<std::string>& a, const std::unordered_set<std::string>& b) {
  for (const auto& path : a) {
    if (b.count(path)) return true;
  }
  return false;
}

std::unordered_set<std::string> files_of(const types::CommitData& commit) {
  std::unordered_set<std::string> out;
  for (const auto& f : commit.files_changed) out.insert(f.path);
  return out;
}

}  // namespace

std::unordered_set<std::string> get_files_for_indices(const std::vector<types::CommitData>& commits,
                                                      const Batch& indices) {
  std::unordered_set<std::string> out;
  for (auto i : indices) {
    for (const auto& f : commits[i].files_changed) out.insert(f.path);
  }
  return out;
}

// Commits without files overlap nothing, so each gets a subgroup of its own. Subgroups are never
// joined later: with file sets {a}, {b} and then {a, b}, the third commit goes to the second
// subgroup and two remain.
std::vector<Batch> subgroup_by_file_overlap(const std::vector<types::CommitData>& commits, const Batch& run) {
  struct SubGroup {
    Batch indices;
    std::unordered_set<std::string> files;
  };
  std::vector<SubGroup> subs;
  for (auto i : run) {
    auto files = files_of(commits[i]);
    SubGroup* target = nullptr;
    // The search runs backwards so that a commit touching files of several subgroups joins the
    // most recently created one.
    for (auto it = subs.rbegin(); it != subs.rend(); ++it) {
      if (overlaps(it->files, files)) {
        target = &*it;
        break;
      }
    }
    if (target) {
      target->indices.push_back(i);
      target->files.insert(files.begin(), files.end());
    } else {
      subs.push_back({{i}, std::move(files)});
    }
  }
  std::vector<Batch> out;
  out.reserve(subs.size());
  for (auto& s : subs) out.push_back(std::move(s.indices));
  return out;
}

std::vector<Batch> batch_commits(const std::vector<types::CommitData>& commits, std::size_t limit) {
  std::vector<Batch> batches;
  if (commits.empty()) return batches;
  // Collecting every pull request first makes its group complete when its first commit is met;
  // later members are pulled forward to that place.
  std::map<std::uint32_t, Batch> by_pr;
  for (std::size_t i = 0; i < commits.size(); ++i) {
    if (commits[i].pr_number) by_pr[*commits[i].pr_number].push_back(i);
  }
  std::vector<Batch> groups;
  std::unordered_set<std::uint32_t> placed;
  std::size_t i = 0;
  while (i < commits.size()) {
    if (commits[i].pr_number) {
      auto pr = *commits[i].pr_number;
      // Only the first sighting of a number inserts into the set, so a pull request interrupted by
      // other commits is still emitted once.
      if (placed.insert(pr).second) groups.push_back(by_pr[pr]);
      ++i;
      continue;
    }
    Batch run;
    while (i < commits.size() && !commits[i].pr_number) run.push_back(i++);
    auto subs = subgroup_by_file_overlap(commits, run);
    for (std::size_t k = 0; k < subs.size(); ++k) {
      // Only the first subgroup of a stretch may join the group before it. That group is usually a
      // pull request, but can be an earlier stretch's subgroup when the pull request in between
      // was already placed.
      if (k == 0 && !groups.empty() &&
          overlaps(get_files_for_indices(commits, groups.back()), get_files_for_indices(commits, subs[0]))) {
        groups.back().insert(groups.back().end(), subs[0].begin(), subs[0].end());
      } else {
        groups.push_back(std::move(subs[k]));
      }
    }
  }
  Batch current;
  for (auto& g : groups) {
    // Groups are never split. With a limit of 50, groups of 30, 15 and 10 give batches of 45 and
    // 10.
    if (!current.empty() && current.size() + g.size() > limit) {
      batches.push_back(std::move(current));
      current.clear();
    }
    current.insert(current.end(), g.begin(), g.end());
  }
  if (!current.empty()) batches.push_back(std::move(current));
  return batches;
}

nlohmann::ordered_json TokenEstimate::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["pass1_input"] = pass1_input;
  out["pass1_output"] = pass1_output;
  out["pass2_input"] = pass2_input;
  out["pass2_output"] = pass2_output;
  out["total_input"] = total_input;
  out["total_output"] = total_output;
  out["est_stories"] = est_stories;
  out["cost_usd"] = cost_usd;
  return out;
}

TokenEstimate estimate_tokens(const std::vector<types::CommitData>& commits, std::string_view model) {
  TokenEstimate e;
  const std::uint64_t n = commits.size();
  for (const auto& batch : batch_commits(commits, 50)) {
    std::uint64_t s = 0;
    for (auto i : batch) {
      const auto& c = commits[i];
      s += c.subject.size() + std::max<std::uint64_t>(c.body.size(), 500);
      for (const auto& f : c.files_changed) s += f.path.size() + 20;
    }
    e.pass1_input += (s + 1500) / 4;
  }
  // Ten commits give 4 stories, then g = ceil(2.8) = 3 and r = 10 / 4 cut to 2. With v = 400,
  // pass2_input is 3 * (200 + 2000) = 6600.
  const auto a = static_cast<std::uint64_t>(std::ceil(static_cast<double>(n) * 0.4));
  e.est_stories = a;
  e.pass1_output = a * 200;
  std::uint64_t v = 500;
  if (n > 0) {
    std::uint64_t sum = 0;
    for (const auto& c : commits) sum += c.subject.size() + c.body.size() + 200;
    v = sum / n;
  }
  const auto g = static_cast<std::uint64_t>(std::ceil(static_cast<double>(a) * 0.7));
  const std::uint64_t r = a == 0 ? 2 : static_cast<std::uint64_t>(static_cast<double>(n) / static_cast<double>(a));
  e.pass2_input = g * ((v * r) / 4 + 2000);
  e.pass2_output = g * 800;
  e.total_input = e.pass1_input + e.pass2_input;
  e.total_output = e.pass1_output + e.pass2_output;
  const std::string lower = support::text::to_lower_ascii(model);
  double in_price = 3.0, out_price = 15.0;
  if (lower.find("opus") != std::string::npos) {
    in_price = 15.0;
    out_price = 75.0;
  } else if (lower.find("haiku") != std::string::npos) {
    in_price = 0.8;
    out_price = 4.0;
  }
  // Prices are dollars per million tokens, and the result is rounded to cents: 10000 in and 4000
  // out at 3 and 15 give 0.09.
  const double cost = static_cast<double>(e.total_output) * out_price + static_cast<double>(e.total_input) * in_price;
  e.cost_usd = std::round(cost / 1'000'000.0 * 100.0) / 100.0;
  return e;
}

}  // namespace quorrel::services::inference::grouping
