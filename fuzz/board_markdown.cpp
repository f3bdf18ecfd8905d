// The pinboard's Markdown: headings, nested lists, task boxes and paragraphs of a board an
// agent or a user wrote, turned into nodes, given ids and written as the front end reads them.

#include <cstdint>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz_input.hpp"
#include "quorrel/services/pinboard/pinboard.hpp"
#include "support/record.hpp"

namespace {

namespace board = quorrel::services::pinboard;
using nlohmann::json;

void check_node(const board::PinNode& node) {
  (void)node.to_json().dump(-1, ' ', false, json::error_handler_t::replace);
  FUZZ_CHECK(!node.id.empty());
  for (const auto& child : node.children) check_node(child);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet();
  const std::string_view markdown(reinterpret_cast<const char*>(data), size);
  std::vector<board::PinNode> nodes = board::parse_markdown(markdown);
  board::assign_ids(nodes, "board");
  for (const auto& node : nodes) check_node(node);
  // The nodes are stored as records and read back when the board is loaded.
  for (const auto& node : nodes) {
    const json stored = support::record::write<board::PinNode, json>(node);
    auto loaded = support::record::read<board::PinNode>(stored);
    FUZZ_CHECK(loaded.ok());
  }
  return 0;
}
