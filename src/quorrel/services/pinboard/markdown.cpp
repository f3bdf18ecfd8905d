// Markdown answers to board nodes, through md4c's event callbacks.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <md4c.h>
#include <fmt/format.h>

#include "quorrel/services/pinboard/pinboard.hpp"
#include "support/utf8.hpp"
#include "support/crypto.hpp"
#include "support/lowercase.hpp"
#include "support/text.hpp"
#include "support/time.hpp"
#include "support/ids.hpp"

namespace quorrel::services::pinboard {

namespace {

// Turns a markdown answer into a board: a tree of sections, paragraphs and list items with ids.
// md4c's callbacks first record a flat vector of events, which the later steps read through a
// shared position that each reader moves past what it has consumed. parse_markdown picks out the
// top-level blocks, parse_list and parse_item rebuild nested lists, and fold_level then hangs
// blocks under their headings. Ids are assigned last, because they depend on each node's final
// place in the tree. create_board runs the whole chain and enforces the size limits.
enum class Tag { paragraph, heading, code_block, list, item, other };
enum class EvKind { start, end, text, soft_break, hard_break, rule, html, task_marker };

// One step of the parsed document. Only some kinds use the extra fields: level belongs to heading
// starts, checked to task markers, text to text and html.
struct Event {
  explicit Event(EvKind k, Tag t = Tag::other) : kind(k), tag(t) {}
  EvKind kind;
  Tag tag = Tag::other;
  int level = 0;         // heading level
  bool checked = false;  // task marker
  std::string text;
};

// md4c hands entities over undecoded: numeric ones and the named ones that answers use.
std::string decode_entity(std::string_view entity) {
  // Numeric form. "&#65;" has digits "65" read in base 10 and "&#x41;" has "41" read in base 16,
  // both giving the letter A; the lengths taken off cover the prefix and the semicolon.
  if (entity.size() >= 4 && entity[1] == '#') {
    const bool hex = entity[2] == 'x' || entity[2] == 'X';
    const std::string digits(entity.substr(hex ? 3 : 2, entity.size() - (hex ? 4 : 3)));
    const unsigned long value = std::strtoul(digits.c_str(), nullptr, hex ? 16 : 10);
    std::string out;
    // Values past the last Unicode code point become the replacement character. strtoul saturates
    // on overflow, so overlong digit runs end here too.
    support::utf8::append(out, static_cast<char32_t>(value > 0x10FFFF ? 0xFFFD : value));
    return out;
  }
  static const std::map<std::string_view, std::uint32_t> kNamed = {
      {"&amp;", '&'},     {"&lt;", '<'},       {"&gt;", '>'},       {"&quot;", '"'},     {"&apos;", '\''},
      {"&nbsp;", 0xA0},   {"&copy;", 0xA9},    {"&reg;", 0xAE},     {"&trade;", 0x2122}, {"&hellip;", 0x2026},
      {"&mdash;", 0x2014}, {"&ndash;", 0x2013}, {"&laquo;", 0xAB},   {"&raquo;", 0xBB},   {"&lsquo;", 0x2018},
      {"&rsquo;", 0x2019}, {"&ldquo;", 0x201C}, {"&rdquo;", 0x201D}, {"&bull;", 0x2022},  {"&middot;", 0xB7},
      {"&times;", 0xD7},  {"&divide;", 0xF7},  {"&deg;", 0xB0},     {"&euro;", 0x20AC},  {"&larr;", 0x2190},
      {"&rarr;", 0x2192}, {"&uarr;", 0x2191},  {"&darr;", 0x2193},  {"&harr;", 0x2194},  {"&rArr;", 0x21D2},
      {"&le;", 0x2264},   {"&ge;", 0x2265},    {"&ne;", 0x2260},    {"&check;", 0x2713}, {"&sect;", 0xA7},
      {"&para;", 0xB6},   {"&shy;", 0xAD},     {"&iexcl;", 0xA1},   {"&iquest;", 0xBF},  {"&cent;", 0xA2},
      {"&pound;", 0xA3},  {"&yen;", 0xA5}};
  if (auto it = kNamed.find(entity); it != kNamed.end()) {
    std::string out;
    support::utf8::append(out, it->second);
    return out;
  }
  // An unknown name stays in the text exactly as it was written.
  return std::string(entity);
}

// Receives md4c's callbacks and appends to events in document order. The callbacks are static
// because md4c takes plain function pointers; user carries the collector. Returning 0 tells the
// parser to go on.
struct Collector {
  std::vector<Event> events;

  static Tag block_tag(MD_BLOCKTYPE type) {
    switch (type) {
      case MD_BLOCK_P: return Tag::paragraph;
      case MD_BLOCK_H: return Tag::heading;
      case MD_BLOCK_CODE: return Tag::code_block;
      case MD_BLOCK_UL:
      case MD_BLOCK_OL: return Tag::list;
      case MD_BLOCK_LI: return Tag::item;
      // Quotes, tables and their parts land here. They still produce matching starts and ends,
      // which the depth counters of the readers rely on.
      default: return Tag::other;
    }
  }

  static int enter_block(MD_BLOCKTYPE type, void* detail, void* user) {
    auto* self = static_cast<Collector*>(user);
    // The document wrapper leaves no event, so top-level blocks sit at the outermost level of the
    // stream.
    if (type == MD_BLOCK_DOC) return 0;
    // A rule has no content and becomes a single event; leave_block drops its end so that no
    // unmatched end appears.
    if (type == MD_BLOCK_HR) {
      self->events.push_back(Event{EvKind::rule});
      return 0;
    }
    Event ev{EvKind::start, block_tag(type)};
    if (type == MD_BLOCK_H) ev.level = static_cast<int>(static_cast<MD_BLOCK_H_DETAIL*>(detail)->level);
    self->events.push_back(std::move(ev));
    // The marker follows the item's start directly, so readers meet it while that item is the
    // innermost open one.
    if (type == MD_BLOCK_LI) {
      const auto* li = static_cast<MD_BLOCK_LI_DETAIL*>(detail);
      if (li->is_task) {
        Event marker{EvKind::task_marker};
        marker.checked = li->task_mark == 'x' || li->task_mark == 'X';
        self->events.push_back(std::move(marker));
      }
    }
    return 0;
  }

  static int leave_block(MD_BLOCKTYPE type, void*, void* user) {
    auto* self = static_cast<Collector*>(user);
    if (type == MD_BLOCK_DOC || type == MD_BLOCK_HR) return 0;
    self->events.push_back(Event{EvKind::end, block_tag(type)});
    return 0;
  }

  // Emphasis, links and other spans are recorded without their kind. Only their nesting matters
  // later, and their text flows into the surrounding block.
  static int enter_span(MD_SPANTYPE, void*, void* user) {
    static_cast<Collector*>(user)->events.push_back(Event{EvKind::start, Tag::other});
    return 0;
  }

  static int leave_span(MD_SPANTYPE, void*, void* user) {
    static_cast<Collector*>(user)->events.push_back(Event{EvKind::end, Tag::other});
    return 0;
  }

  static int text(MD_TEXTTYPE type, const MD_CHAR* data, MD_SIZE size, void* user) {
    auto* self = static_cast<Collector*>(user);
    // md4c's text is not null-terminated, so the size has to be used.
    const std::string_view chunk(data, size);
    switch (type) {
      case MD_TEXT_BR: self->events.push_back(Event{EvKind::hard_break}); return 0;
      case MD_TEXT_SOFTBR: self->events.push_back(Event{EvKind::soft_break}); return 0;
      // Raw HTML gets its own kind, which the readers step over, so tags do not show up in node
      // text.
      case MD_TEXT_HTML: {
        Event ev{EvKind::html};
        ev.text = std::string(chunk);
        self->events.push_back(std::move(ev));
        return 0;
      }
      case MD_TEXT_NULLCHAR: self->push_text("\xEF\xBF\xBD"); return 0;
      case MD_TEXT_ENTITY: self->push_text(decode_entity(chunk)); return 0;
      default: self->push_text(std::string(chunk)); return 0;
    }
  }

  // Adjacent pieces of text are one text, as the parser splits them at arbitrary points.
  void push_text(std::string piece) {
    // "a &amp; b" arrives in three pieces and ends as one event, "a & b". A break or a span in
    // between starts a new one.
    if (!events.empty() && events.back().kind == EvKind::text) {
      events.back().text += piece;
      return;
    }
    Event ev{EvKind::text};
    ev.text = std::move(piece);
    events.push_back(std::move(ev));
  }
};

std::vector<Event> parse_events(std::string_view markdown) {
  Collector collector;
  MD_PARSER parser{};
  parser.abi_version = 0;
  // Without the task list flag is_task is never set and no markers arrive; without the table flag,
  // table rows would come through as paragraph text.
  parser.flags = MD_FLAG_TABLES | MD_FLAG_STRIKETHROUGH | MD_FLAG_TASKLISTS;
  parser.enter_block = &Collector::enter_block;
  parser.leave_block = &Collector::leave_block;
  parser.enter_span = &Collector::enter_span;
  parser.leave_span = &Collector::leave_span;
  parser.text = &Collector::text;
  md_parse(markdown.data(), static_cast<MD_SIZE>(markdown.size()), &parser, &collector);
  // A member is not moved implicitly on return, so the explicit move avoids copying the vector.
  return std::move(collector.events);
}

// Expects pos at a block's start and leaves it just past the matching end. For "a **b** c" in a
// paragraph depth goes 1, 2, 1, and the end seen at depth 1 returns "a b c". Line breaks in prose
// become blanks, while newlines in code arrive as text and are kept. The result is trimmed, and
// may be empty.
std::string collect_text(const std::vector<Event>& events, std::size_t& pos) {
  int depth = 0;
  std::string buffer;
  while (pos < events.size()) {
    const Event& ev = events[pos++];
    switch (ev.kind) {
      case EvKind::text: buffer += ev.text; break;
      case EvKind::soft_break:
      case EvKind::hard_break: buffer += ' '; break;
      case EvKind::start: ++depth; break;
      case EvKind::end:
        if (depth == 1) return support::text::trimmed(buffer);
        --depth;
        break;
      default: break;
    }
  }
  return support::text::trimmed(buffer);
}

// Deepest list nesting kept as a tree; deeper items are flattened into the deepest kept list.
// Boards are copied, written and read back level by level, so their depth must stay small.
constexpr int kMaxListDepth = 32;

// From a list's start to its end, every item however deep, as one flat run in document order.
void flatten_list(const std::vector<Event>& events, std::size_t& pos, std::vector<PinNode>& out) {
  // An item whose end has not come yet. It holds an index because out may reallocate as nested
  // items are added, which would invalidate a pointer or reference.
  struct Open {
    std::size_t index;
    std::string text;
    std::optional<bool> mark;
  };
  std::vector<Open> open;
  std::vector<Tag> blocks;  // the starts not yet ended, the list itself first
  // Text and mark are written only now, since an item's text can continue after a list nested in
  // it.
  const auto close_item = [&] {
    PinNode& node = out[open.back().index];
    node.text = support::text::trimmed(open.back().text);
    node.done = open.back().mark.value_or(false);
    open.pop_back();
  };
  while (pos < events.size()) {
    const Event& ev = events[pos];
    switch (ev.kind) {
      case EvKind::text:
        if (!open.empty()) open.back().text += ev.text;
        ++pos;
        break;
      case EvKind::soft_break:
      case EvKind::hard_break:
        if (!open.empty()) open.back().text += ' ';
        ++pos;
        break;
      case EvKind::task_marker:
        if (!open.empty()) open.back().mark = ev.checked;
        ++pos;
        break;
      case EvKind::start:
        // collect_text consumes the code block together with its end, so neither is entered in
        // blocks. The code goes to the innermost open item.
        if (ev.tag == Tag::code_block && !blocks.empty()) {
          std::string code = collect_text(events, pos);
          if (!code.empty() && !open.empty()) out[open.back().index].content.push_back(std::move(code));
          break;
        }
        if (ev.tag == Tag::item) {
          PinNode node;
          node.kind = NodeKind::list_item;
          // Added at its start, not its end, so a parent comes before its nested items in the run.
          out.push_back(std::move(node));
          open.push_back(Open{out.size() - 1, {}, std::nullopt});
        }
        blocks.push_back(ev.tag);
        ++pos;
        break;
      case EvKind::end: {
        ++pos;
        if (blocks.empty()) break;
        const Tag ended = blocks.back();
        blocks.pop_back();
        if (ended == Tag::item && !open.empty()) close_item();
        // The list's own start was entered first, so an empty stack means that list has ended and
        // pos stands right after it.
        if (blocks.empty()) {
          while (!open.empty()) close_item();
          return;
        }
        break;
      }
      default: ++pos; break;
    }
  }
  while (!open.empty()) close_item();
}

std::vector<PinNode> parse_list(const std::vector<Event>& events, std::size_t& pos, int level);

// Reads one item, with pos at its start, and leaves pos after its end. Nested lists become
// children, code blocks go to content, and the remaining text is gathered into the node's own
// text.
PinNode parse_item(const std::vector<Event>& events, std::size_t& pos, int level) {
  ++pos;  // the item's start
  PinNode node;
  node.kind = NodeKind::list_item;
  std::string text;
  std::optional<bool> mark;
  int depth = 0;  // starts and ends stepped over inside the item
  while (pos < events.size()) {
    const Event& ev = events[pos];
    // At depth 0 an end can only be the item's own: nested lists and code blocks are consumed
    // whole by their readers, and other starts have raised depth.
    if (ev.kind == EvKind::end && depth == 0) {
      ++pos;  // the item's end
      break;
    }
    switch (ev.kind) {
      case EvKind::text: text += ev.text; ++pos; break;
      case EvKind::soft_break:
      case EvKind::hard_break: text += ' '; ++pos; break;
      case EvKind::task_marker: mark = ev.checked; ++pos; break;
      case EvKind::start:
        if (ev.tag == Tag::code_block) {
          std::string code = collect_text(events, pos);
          if (!code.empty()) node.content.push_back(std::move(code));
        } else if (ev.tag == Tag::list && level + 1 >= kMaxListDepth) {
          // parse_list handles levels 0 to 31. An item at level 31 takes whatever is nested below
          // it as one flat list of children, without further recursion.
          flatten_list(events, pos, node.children);
        } else if (ev.tag == Tag::list) {
          auto nested = parse_list(events, pos, level + 1);
          for (auto& child : nested) node.children.push_back(std::move(child));
        } else {
          // Paragraphs, quotes and spans inside the item are transparent: only their depth is
          // tracked, and their text joins the item's.
          ++depth;
          ++pos;
        }
        break;
      case EvKind::end: --depth; ++pos; break;
      default: ++pos; break;
    }
  }
  node.text = support::text::trimmed(text);
  node.done = mark.value_or(false);
  return node;
}

// Reads one list from its start past its end. Inner lists are consumed within parse_item, so the
// first list end seen here is this list's own.
std::vector<PinNode> parse_list(const std::vector<Event>& events, std::size_t& pos, int level) {
  std::vector<PinNode> items;
  ++pos;  // the list's start
  while (pos < events.size()) {
    const Event& ev = events[pos];
    if (ev.kind == EvKind::end && ev.tag == Tag::list) {
      ++pos;
      break;
    }
    if (ev.kind == EvKind::start && ev.tag == Tag::item) {
      items.push_back(parse_item(events, pos, level));
    } else {
      ++pos;
    }
  }
  return items;
}

// A top-level block before nesting. When heading is set it holds level and text, and node is
// ignored; otherwise node is the finished content.
struct TopItem {
  std::optional<std::pair<int, std::string>> heading;
  PinNode node;
};

// Gathers the blocks that belong under a heading of the given level. For levels 1, 3, 2 the first
// heading opens a section, the second nests in it, and the third ends the second and becomes its
// sibling. Each recursion needs a deeper heading, so sections nest at most six deep.
std::vector<PinNode> fold_level(std::vector<TopItem>& items, std::size_t& pos, int level) {
  std::vector<PinNode> result;
  while (pos < items.size()) {
    TopItem& item = items[pos];
    if (item.heading) {
      // Leaves pos on the heading, so that the caller one level up examines it again and places
      // it.
      if (item.heading->first <= level) break;
      ++pos;
      PinNode section;
      section.kind = NodeKind::section;
      section.text = std::move(item.heading->second);
      section.children = fold_level(items, pos, item.heading->first);
      result.push_back(std::move(section));
    } else {
      result.push_back(std::move(item.node));
      ++pos;
    }
  }
  return result;
}

}  // namespace

// Returns the root nodes, or an empty vector when the text has no usable blocks. A list has no
// node of its own: its items stand directly among the other blocks.
std::vector<PinNode> parse_markdown(std::string_view markdown) {
  const std::vector<Event> events = parse_events(markdown);
  std::vector<TopItem> items;
  std::size_t pos = 0;
  while (pos < events.size()) {
    const Event& ev = events[pos];
    if (ev.kind != EvKind::start) {
      ++pos;
      continue;
    }
    switch (ev.tag) {
      case Tag::paragraph: {
        std::string text = collect_text(events, pos);
        if (!text.empty()) {
          TopItem item;
          item.node.kind = NodeKind::paragraph;
          item.node.text = std::move(text);
          items.push_back(std::move(item));
        }
        break;
      }
      case Tag::heading: {
        const int level = ev.level;
        TopItem item;
        // A heading is kept even when its text is empty, unlike paragraphs and code, because it
        // still decides where the following blocks belong.
        item.heading.emplace(level, collect_text(events, pos));
        items.push_back(std::move(item));
        break;
      }
      case Tag::code_block: {
        std::string code = collect_text(events, pos);
        if (!code.empty()) {
          TopItem item;
          // A top-level code block becomes a paragraph with empty text and the code in content.
          item.node.kind = NodeKind::paragraph;
          item.node.content.push_back(std::move(code));
          items.push_back(std::move(item));
        }
        break;
      }
      case Tag::list: {
        for (auto& node : parse_list(events, pos, 0)) {
          TopItem item;
          item.node = std::move(node);
          items.push_back(std::move(item));
        }
        break;
      }
      // Stepping past only the start means the blocks inside a quote are visited as top-level
      // ones. Table cells hold bare text, which the loop skips, so a table outside a list adds no
      // nodes.
      default: ++pos; break;
    }
  }
  std::size_t at = 0;
  return fold_level(items, at, 0);
}

// Hashes position and text, and keeps the first 8 digest bytes as 16 hex digits. Text is
// lowercased and its whitespace collapsed first, so such edits keep the id, while moving the node
// changes it. Code held in content has no influence.
std::string node_id(const std::string& key, std::string_view text) {
  const std::string normalised = support::text::to_lower_unicode(support::text::collapse_whitespace(text));
  std::string input = key;
  // The separator keeps the two parts apart: without it key "1" with text "1a" and key "11" with
  // text "a" would both hash "11a".
  input.push_back('\x01');
  input += normalised;
  const support::crypto::Bytes digest = support::crypto::sha256(input);
  return support::crypto::hex_encode(support::crypto::Bytes(digest.begin(), digest.begin() + 8));
}

// Keys are zero-based paths: the third child of the first root node has key "0.2". Inserting a
// node therefore changes the ids of the siblings after it and of everything below them.
void assign_ids(std::vector<PinNode>& nodes, const std::string& prefix) {
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const std::string key = prefix + std::to_string(i);
    nodes[i].id = node_id(key, nodes[i].text);
    assign_ids(nodes[i].children, key + ".");
  }
}

std::string pinned_at_text(std::chrono::system_clock::time_point t) {
  return support::time::rfc3339(t, support::time::Fraction::shortest, support::time::Zone::offset);
}

namespace {

// Counts sections and nested items as well as the roots. Recursion is shallow, since headings nest
// at most six deep and list depth is capped.
std::size_t count_nodes(const std::vector<PinNode>& nodes) {
  std::size_t n = nodes.size();
  for (const auto& node : nodes) n += count_nodes(node.children);
  return n;
}

}  // namespace

Result<Board> create_board(const PinInput& input) {
  // Checked in bytes and before parsing, so an oversized input costs no parsing work.
  if (input.markdown.size() > MAX_MARKDOWN_BYTES) {
    return support::make_error("pinboard markdown is too large: {} bytes, at most {}",
                               input.markdown.size(), MAX_MARKDOWN_BYTES);
  }
  Board board;
  board.nodes = parse_markdown(input.markdown);
  // The number of nodes is known only once the tree exists. Exactly MAX_BOARD_NODES is accepted,
  // and a refused board is never hashed for ids.
  if (const std::size_t n = count_nodes(board.nodes); n > MAX_BOARD_NODES) {
    return support::make_error("pinboard markdown has too many items: {}, at most {}", n,
                               MAX_BOARD_NODES);
  }
  assign_ids(board.nodes, "");
  // The board id is random, so pinning the same markdown twice gives two board ids but the same
  // node ids.
  board.id = support::ids::uuid_v4();
  board.provenance.agent = input.agent;
  board.provenance.subject = input.subject;
  board.provenance.intent = input.intent;
  board.provenance.pinned_at = pinned_at_text(std::chrono::system_clock::now());
  return board;
}

}  // namespace quorrel::services::pinboard
