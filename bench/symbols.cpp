// Symbol extraction over a generated corpus of the six source languages (over 20 MB in all),
// timed against a bare tree-sitter parse of the same files. Prints MB/s of both and the speed
// ratio, per language and in total.
//
// Both sides do the same work but the walk: a fresh parser per file, the parse, the tree
// dropped. The two run on each file back to back, which one first alternating from file to
// file, so a busy machine weighs on both alike; after one round of warm-up the best of the
// rounds counts for each side. Times are the thread's processor time.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <tree_sitter/api.h>

#include "quorrel/services/ast/ast_service.hpp"
#include "quorrel/services/ast/grammars.hpp"

namespace {

using quorrel::services::ast::AstService;
using quorrel::services::ast::semantic_anchor::SourceLanguage;

// A lower bound, not an exact size: corpus() adds whole files until it is reached, so the six
// languages together hold at least 21.6 MB.
constexpr std::size_t kBytesPerLanguage = 3'600'000;
// Also a lower bound, per file. 3,600,000 / 60,000 gives at most 60 files for a language, since
// each file ends slightly above this size.
constexpr std::size_t kFileBytes = 60'000;
// Rounds that count. best_times() runs one more ahead of them, so each file is worked on 6 times
// per side, which is why main divides its counters by kRounds + 1.
constexpr int kRounds = 5;
// Ratios are parse time over extraction time, so 1.00 would mean that extraction costs no more
// than the bare parse. 0.90 lets it take up to about 1.11 times as long.
constexpr double kTotalBudget = 0.90;
// Looser than the total, as it holds for the slowest single language: extraction may take up to
// 1.25 times the parse.
constexpr double kLanguageBudget = 0.80;

// One unit of source with its number substituted, so no two functions share a name.
std::string unit(SourceLanguage language, int n) {
  // The number goes into the top-level names; members such as `score`, `area` or `deposit` are the
  // same in each unit.
  const std::string i = std::to_string(n);
  switch (language) {
    case SourceLanguage::Rust:
      return "pub struct Item" + i + " { value: u64, name: String }\n\n"
             "impl Item" + i + " {\n"
             "    pub fn new(value: u64) -> Self {\n"
             "        Self { value, name: format!(\"item-{}\", value) }\n"
             "    }\n\n"
             "    fn score(&self, factor: u64) -> u64 {\n"
             "        let mut total = 0;\n"
             "        for k in 0..factor {\n"
             "            if k % 3 == 0 { total += self.value * k; } else { total -= 1; }\n"
             "        }\n"
             "        total\n"
             "    }\n"
             "}\n\n"
             "fn helper_" + i + "(items: &[u64]) -> Option<u64> {\n"
             "    items.iter().copied().filter(|v| *v > 10).max()\n"
             "}\n\n";
    case SourceLanguage::TypeScript:
      return "export interface Shape" + i + " { area(): number; name?: string }\n\n"
             "export class Circle" + i + " implements Shape" + i + " {\n"
             "  constructor(private readonly radius: number) {}\n"
             "  area(): number {\n"
             "    return Math.PI * this.radius * this.radius;\n"
             "  }\n"
             "  scaled(factor: number): Circle" + i + " {\n"
             "    const next = this.radius * factor;\n"
             "    return new Circle" + i + "(next > 0 ? next : 1);\n"
             "  }\n"
             "}\n\n"
             "export const total" + i + " = async (shapes: Shape" + i + "[]): Promise<number> => {\n"
             "  let sum = 0;\n"
             "  for (const s of shapes) { sum += s.area(); }\n"
             "  return sum;\n"
             "};\n\n"
             "function describe" + i + "(s: Shape" + i + "): string {\n"
             "  return `${s.name ?? 'shape'}: ${s.area().toFixed(2)}`;\n"
             "}\n\n";
    case SourceLanguage::JavaScript:
      return "class Widget" + i + " {\n"
             "  constructor(el, options = {}) {\n"
             "    this.el = el;\n"
             "    this.options = { ...options, id: " + i + " };\n"
             "  }\n"
             "  render(items) {\n"
             "    const rows = items.map((item, k) => `<li data-k=\"${k}\">${item}</li>`);\n"
             "    this.el.innerHTML = `<ul>${rows.join('')}</ul>`;\n"
             "    return rows.length;\n"
             "  }\n"
             "}\n\n"
             "const handler" + i + " = (event) => {\n"
             "  if (!event || event.defaultPrevented) return false;\n"
             "  event.preventDefault();\n"
             "  return true;\n"
             "};\n\n"
             "function sum" + i + "(list) {\n"
             "  let s = 0;\n"
             "  for (let k = 0; k < list.length; k++) s += list[k] * 2;\n"
             "  return s;\n"
             "}\n\n";
    // Indentation is syntax here and in GDScript: a unit has to end with a line break and the next
    // has to start at column zero, or the joined file would no longer parse as separate top-level
    // definitions.
    case SourceLanguage::Python:
      return "class Account" + i + ":\n"
             "    def __init__(self, owner, balance=0):\n"
             "        self.owner = owner\n"
             "        self.balance = balance\n\n"
             "    def deposit(self, amount):\n"
             "        if amount <= 0:\n"
             "            raise ValueError('amount must be positive')\n"
             "        self.balance += amount\n"
             "        return self.balance\n\n"
             "    @property\n"
             "    def summary(self):\n"
             "        return f'{self.owner}: {self.balance:.2f}'\n\n\n"
             "def transfer_" + i + "(a, b, amount):\n"
             "    a.deposit(-amount) if amount < 0 else b.deposit(amount)\n"
             "    return [x for x in (a.balance, b.balance) if x > 0]\n\n\n";
    case SourceLanguage::CSharp:
      return "namespace Shop" + i + "\n{\n"
             "    public class Order" + i + "\n    {\n"
             "        public int Id { get; set; }\n"
             "        public decimal Total { get; private set; }\n\n"
             "        public Order" + i + "(int id)\n        {\n            Id = id;\n        }\n\n"
             "        public void Add(decimal price, int quantity)\n        {\n"
             "            decimal Line() => price * quantity;\n"
             "            if (quantity > 0) { Total += Line(); }\n"
             "        }\n    }\n\n"
             "    public record Item" + i + "(string Name, decimal Price);\n"
             "}\n\n";
    case SourceLanguage::GDScript:
      return "class Player" + i + ":\n"
             "\tvar speed = 10\n"
             "\tvar health = 100 setget set_health\n\n"
             "\tfunc set_health(value):\n"
             "\t\thealth = clamp(value, 0, 100)\n\n"
             "\tfunc move(delta):\n"
             "\t\tvar velocity = Vector2.ZERO\n"
             "\t\tif Input.is_action_pressed(\"ui_right\"):\n"
             "\t\t\tvelocity.x += 1\n"
             "\t\treturn velocity * speed * delta\n\n"
             "func spawn_" + i + "(count):\n"
             "\tfor n in range(count):\n"
             "\t\tprint(n)\n\n";
    // No source for this one, so the result is empty. corpus() must not be called with it: an
    // empty unit never brings a file up to kFileBytes, and its inner loop would not end.
    case SourceLanguage::Unknown: break;
  }
  return {};
}

// `n` runs on from file to file, so a top-level name is not repeated anywhere in the language's
// corpus. Size is checked before a unit is added, never in the middle of one, so files end on a
// complete definition.
std::vector<std::string> corpus(SourceLanguage language) {
  std::vector<std::string> files;
  std::size_t total = 0;
  int n = 0;
  while (total < kBytesPerLanguage) {
    std::string file;
    while (file.size() < kFileBytes) file += unit(language, n++);
    // Must come before the move below, which gives the text away.
    total += file.size();
    files.push_back(std::move(file));
  }
  return files;
}

// Counts only the calling thread, so time spent waiting for a processor is left out, but so is
// work handed to another thread. Only the difference of two readings on the same thread means
// anything.
double thread_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Whatever `work` frees before it returns is part of the time. Both sides go through the same
// std::function call, so its cost falls on each.
double seconds_of(const std::function<void(const std::string&)>& work, const std::string& file) {
  const double t0 = thread_seconds();
  work(file);
  return thread_seconds() - t0;
}

// The best round totals of the two sides over the files, in seconds.
std::pair<double, double> best_times(const std::vector<std::string>& files,
                                     const std::function<void(const std::string&)>& first,
                                     const std::function<void(const std::string&)>& second) {
  double best_first = 1e300;
  double best_second = 1e300;
  // Runs kRounds + 1 times; round 0 is the warm-up.
  for (int r = 0; r <= kRounds; ++r) {
    double round_first = 0;
    double round_second = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
      // The side that runs second finds the file's text already in the processor's caches; taking
      // turns by index shares that advantage out.
      if (i % 2 == 0) {
        round_first += seconds_of(first, files[i]);
        round_second += seconds_of(second, files[i]);
      } else {
        round_second += seconds_of(second, files[i]);
        round_first += seconds_of(first, files[i]);
      }
    }
    // Skipped only after the work is done, so the callbacks' own counters include this round.
    if (r == 0) continue;  // warm-up
    // Each side keeps its own minimum, possibly from different rounds: rounds of 10/12 and 9/13
    // give 9 and 12.
    best_first = std::min(best_first, round_first);
    best_second = std::min(best_second, round_second);
  }
  return {best_first, best_second};
}

}  // namespace

int main() {
  if (auto checked = quorrel::services::ast::check_grammars(); !checked.ok()) {
    std::fprintf(stderr, "%s\n", checked.error().message().c_str());
    return 1;
  }
  const SourceLanguage languages[] = {SourceLanguage::Rust,   SourceLanguage::TypeScript,
                                      SourceLanguage::JavaScript, SourceLanguage::Python,
                                      SourceLanguage::CSharp, SourceLanguage::GDScript};
  double all_bytes = 0;
  double all_parse = 0;
  double all_extract = 0;
  double worst_ratio = 1e300;
  std::printf("%-11s %8s %9s %12s %14s %7s\n", "language", "MB", "symbols", "parse MB/s",
              "extract MB/s", "ratio");
  for (SourceLanguage language : languages) {
    const std::vector<std::string> files = corpus(language);
    double bytes = 0;
    for (const auto& f : files) bytes += static_cast<double>(f.size());
    // Looked up once, outside the timed work.
    const TSLanguage* grammar = quorrel::services::ast::grammar(language);

    // Counted in every round; each round sees the same.
    std::size_t errors = 0;
    std::size_t symbols = 0;
    // The order of the callbacks fixes the order of the results: the bare parse is first, the
    // extraction second.
    const auto [parse, extract] = best_times(
        files,
        [&](const std::string& f) {
          TSParser* parser = ts_parser_new();
          ts_parser_set_language(parser, grammar);
          // No old tree is passed, so this is a full parse and not an incremental one. The length
          // parameter is 32 bits wide, which files of about 60 KB fit easily.
          TSTree* tree = ts_parser_parse_string(parser, nullptr, f.data(),
                                                static_cast<std::uint32_t>(f.size()));
          // The root's flag covers the whole tree, so a file counts once however many errors it
          // holds.
          if (tree != nullptr && ts_node_has_error(ts_tree_root_node(tree))) ++errors;
          ts_tree_delete(tree);
          ts_parser_delete(parser);
        },
        [&](const std::string& f) {
          // A failed extraction adds no symbols but its time still counts; it shows only as a
          // lower figure in the symbols column.
          auto found = AstService::extract_symbols(f, language);
          if (found.ok()) symbols += found->size();
        });
    // Back to the figures of a single round: one file with errors was counted 6 times, and 6 / 6
    // is 1.
    errors /= kRounds + 1;
    symbols /= kRounds + 1;
    if (errors > 0) std::printf("  (%zu of %zu files hold syntax errors)\n", errors, files.size());
    const double mb = bytes / 1e6;
    // For example, 3.6 MB parsed in 0.30 s and extracted in 0.36 s prints 12.0, 10.0 and a ratio
    // of 0.83. The temporary string gives %s a terminated name and lives until printf returns.
    std::printf("%-11s %8.1f %9zu %12.1f %14.1f %7.2f\n",
                std::string(quorrel::services::ast::semantic_anchor::json_name(language)).c_str(), mb,
                symbols, mb / parse, mb / extract, parse / extract);
    // Sums of times, so the total ratio weighs languages by how long they take and is not the mean
    // of their ratios: parses of 0.1 and 0.4 s against extractions of 0.1 and 0.5 s give 0.83, not
    // 0.90.
    all_bytes += bytes;
    all_parse += parse;
    all_extract += extract;
    worst_ratio = std::min(worst_ratio, parse / extract);
  }
  const double mb = all_bytes / 1e6;
  std::printf("%-11s %8.1f %9s %12.1f %14.1f %7.2f\n", "all", mb, "", mb / all_parse,
              mb / all_extract, all_parse / all_extract);
  // Both limits must hold, so one slow language misses the budget even when the total is within
  // it.
  const bool met = all_parse / all_extract >= kTotalBudget && worst_ratio >= kLanguageBudget;
  std::printf("budget: a ratio of at least %.2f in total and %.2f for every language: %s\n",
              kTotalBudget, kLanguageBudget, met ? "met" : "NOT met");
  // The exit status is 0 whether or not the budget is met; a script has to read the printed line.
  return 0;
}
