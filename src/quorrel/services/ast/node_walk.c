// Fast pre-order walk over syntax tree nodes, reading the parsed tree directly.
#include "quorrel/services/ast/node_walk.h"

#include <stdlib.h>

// The library's internal headers, from the vendored sources the library is built from.
#include "language.h"
#include "length.h"
#include "subtree.h"
#include "tree.h"

// One open node: its children and where the next one starts, as the cursor's child iterator
// keeps them, and what makes its node again when it is left.
typedef struct {
  // Kept with `start` and `alias` because ts_node_new needs all three to make the node again when
  // it is left.
  const Subtree *subtree;
  const Subtree *children;
  const TSSymbol *alias_sequence;
  Length start;
  // Where the content of the next child starts, with that child's leading padding already counted
  // in.
  Length position;
  uint32_t child_count;
  uint32_t child_index;
  // Counts only the children that are not extras, since alias sequences are indexed that way;
  // `child_index` counts them all.
  uint32_t structural_child_index;
  TSSymbol alias;
  TSSymbol symbol;
  bool leave;
} Frame;

// Allocates nothing; the frames come with the first push. The old frame pointer is overwritten, so
// a walk that has been used must be freed before it is initialised again.
void velk_node_walk_init(VelkNodeWalk *walk, const TSTree *tree, const uint8_t *flags,
                         uint32_t flag_count) {
  walk->tree = tree;
  walk->flags = flags;
  walk->flag_count = flag_count;
  walk->frames = NULL;
  walk->depth = 0;
  walk->capacity = 0;
  walk->started = false;
  walk->children_only = false;
}

void velk_node_walk_free(VelkNodeWalk *walk) {
  free(walk->frames);
  walk->frames = NULL;
  walk->depth = 0;
  walk->capacity = 0;
}

// Capacity goes 64, 128, 256 and so on; doubling 2^31 wraps to 0, which the comparison catches.
// When realloc fails the walk still owns its old block, so freeing it stays correct. Success may
// move the array, which invalidates any Frame pointer taken earlier.
static bool grow(VelkNodeWalk *walk) {
  const uint32_t capacity = walk->capacity ? walk->capacity * 2 : 64;
  if (capacity < walk->capacity) return false;
  void *grown = realloc(walk->frames, (size_t)capacity * sizeof(Frame));
  if (grown == NULL) return false;
  walk->frames = grown;
  walk->capacity = capacity;
  return true;
}

// Opens a node; `child_count` may be 0 only for a node to be reported when left.
static inline bool push(VelkNodeWalk *walk, const Subtree *subtree, uint32_t child_count,
                        Length start, TSSymbol alias, TSSymbol symbol, bool leave) {
  if (walk->depth == walk->capacity && !grow(walk)) return false;
  Frame *frame = (Frame *)walk->frames + walk->depth++;
  frame->subtree = subtree;
  // A node without children may be stored inline, with no heap data behind `ptr`, so neither its
  // children nor its production id is read.
  frame->children = child_count ? ts_subtree_children(*subtree) : NULL;
  frame->alias_sequence =
      child_count ? ts_language_alias_sequence(walk->tree->language, subtree->ptr->production_id)
                  : NULL;
  frame->start = start;
  // The first child's padding is the parent's: it starts where the parent starts.
  frame->position = start;
  frame->child_count = child_count;
  frame->child_index = 0;
  frame->structural_child_index = 0;
  frame->alias = alias;
  frame->symbol = symbol;
  frame->leave = leave;
  return true;
}

// Setting the depth to 0 drops open frames but keeps their memory. A childless node pushes
// nothing, so the next call reports the end at once. Flags are not consulted in this mode, which
// lasts until the walk is initialised again.
bool velk_node_walk_children(VelkNodeWalk *walk, TSNode node) {
  walk->tree = node.tree;
  walk->depth = 0;
  walk->started = true;
  walk->children_only = true;
  const Subtree *subtree = (const Subtree *)node.id;
  const uint32_t child_count = ts_subtree_child_count(*subtree);
  const Length start = {ts_node_start_byte(node), ts_node_start_point(node)};
  return child_count == 0 || push(walk, subtree, child_count, start, 0, 0, false);
}

static inline uint8_t flags_of(const VelkNodeWalk *walk, TSSymbol symbol) {
  return symbol < walk->flag_count ? walk->flags[symbol] : 0;
}

// Each call resumes at the top frame and loops until there is something to report. If A is
// unflagged and holds a flagged B, one call opens A, goes on to B and returns B.
VelkWalkEvent velk_node_walk_next(VelkNodeWalk *walk, TSNode *node, TSSymbol *symbol) {
  if (!walk->started) {
    walk->started = true;
    const Subtree *root = &walk->tree->root;
    const TSNode root_node = ts_tree_root_node(walk->tree);
    const TSSymbol root_symbol = ts_node_symbol(root_node);
    const uint8_t flags = flags_of(walk, root_symbol);
    const uint32_t child_count = ts_subtree_child_count(*root);
    // The root has no parent frame to be found through, so it is opened here. It is pushed before
    // it is reported, so that the next call continues with its children.
    if ((child_count > 0 || (flags & VELK_WALK_LEAVE)) &&
        !push(walk, root, child_count, ts_subtree_padding(*root), 0, root_symbol,
              (flags & VELK_WALK_LEAVE) != 0)) {
      return VELK_WALK_OUT_OF_MEMORY;
    }
    if (flags & VELK_WALK_ENTER) {
      *node = root_node;
      *symbol = root_symbol;
      return VELK_WALK_ENTERED;
    }
  }

  while (walk->depth > 0) {
    // Fetched anew on every pass because a push can move the array. For the same reason nothing
    // below reads `frame` after a push; `position` and `alias` are local copies, and `child`
    // points into the tree.
    Frame *frame = (Frame *)walk->frames + walk->depth - 1;
    if (frame->child_index == frame->child_count) {
      walk->depth--;
      // The popped slot keeps its contents until the next push, so its fields can still be read
      // here.
      if (frame->leave) {
        *node = ts_node_new(walk->tree, frame->subtree, frame->start, frame->alias);
        *symbol = frame->symbol;
        return VELK_WALK_LEFT;
      }
      continue;
    }

    const Subtree *child = &frame->children[frame->child_index];
    const Length position = frame->position;
    TSSymbol alias = 0;
    // Extras, such as comments in many grammars, take no alias slot. With children x, an extra and
    // y, y has child index 2 but structural index 1.
    if (!ts_subtree_extra(*child)) {
      if (frame->alias_sequence) alias = frame->alias_sequence[frame->structural_child_index];
      frame->structural_child_index++;
    }
    // The frame moves to the next sibling before this child is opened. A child at byte 10 of size
    // 3, followed by one with 1 byte of padding, puts the next position at 14.
    frame->position = length_add(position, ts_subtree_size(*child));
    if (++frame->child_index < frame->child_count) {
      frame->position =
          length_add(frame->position, ts_subtree_padding(frame->children[frame->child_index]));
    }

    const uint32_t child_count = ts_subtree_child_count(*child);
    // An alias makes a hidden node visible, so only hidden nodes without one are looked through.
    // Their frames are never reported when left.
    if (!ts_subtree_visible(*child) && alias == 0) {
      // A hidden node is looked through; one with nothing visible below it is skipped whole.
      if (child_count > 0 && child->ptr->visible_child_count > 0 &&
          !push(walk, child, child_count, position, 0, 0, false)) {
        return VELK_WALK_OUT_OF_MEMORY;
      }
      continue;
    }

    const TSSymbol found =
        ts_language_public_symbol(walk->tree->language, alias ? alias : ts_subtree_symbol(*child));
    if (walk->children_only) {
      *node = ts_node_new(walk->tree, child, position, alias);
      *symbol = found;
      return VELK_WALK_ENTERED;
    }
    const uint8_t flags = flags_of(walk, found);
    // An unflagged node is still opened, as flagged ones may lie below it. A leaf flagged for
    // leaving gets a frame with no children, which the next call closes and reports as left.
    if ((child_count > 0 || (flags & VELK_WALK_LEAVE)) &&
        !push(walk, child, child_count, position, alias, found, (flags & VELK_WALK_LEAVE) != 0)) {
      return VELK_WALK_OUT_OF_MEMORY;
    }
    if (flags & VELK_WALK_ENTER) {
      *node = ts_node_new(walk->tree, child, position, alias);
      *symbol = found;
      return VELK_WALK_ENTERED;
    }
  }
  return VELK_WALK_DONE;
}
