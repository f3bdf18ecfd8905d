// Fast pre-order walk over syntax tree nodes that stops at chosen node kinds.
#ifndef QUORREL_SERVICES_AST_NODE_WALK_H_
#define QUORREL_SERVICES_AST_NODE_WALK_H_

// A pre-order walk over the nodes of a syntax tree that a tree cursor visits (the visible
// nodes, named and anonymous), stopping only at the node kinds a caller asks for.
//
// The public cursor rebuilds its child iterator at every step and climbs through the hidden
// repetition nodes between siblings; on large files that costs a fifth of the parse. This walk
// reads the parsed tree directly with one frame per open node and allocates nothing per node.
// It needs the library's internal headers, so it is compiled against the same vendored sources
// as the library itself.

#include <stdbool.h>
#include <stdint.h>

#include <tree_sitter/api.h>

#ifdef __cplusplus
extern "C" {
#endif

// What the walk reports for a node kind, by public symbol id.
enum { VELK_WALK_ENTER = 1, VELK_WALK_LEAVE = 2 };

typedef enum {
  VELK_WALK_DONE = 0,
  VELK_WALK_ENTERED,       // a node flagged VELK_WALK_ENTER, before any node below it
  VELK_WALK_LEFT,          // a node flagged VELK_WALK_LEAVE, after every node below it
  VELK_WALK_OUT_OF_MEMORY  // the walk cannot go on
} VelkWalkEvent;

typedef struct {
  const TSTree *tree;
  const uint8_t *flags;
  uint32_t flag_count;
  void *frames;
  uint32_t depth;
  uint32_t capacity;
  bool started;
  bool children_only;
} VelkNodeWalk;

// `flags` (by public symbol id; ids at or past `flag_count` count as 0) must outlive the walk.
void velk_node_walk_init(VelkNodeWalk *walk, const TSTree *tree, const uint8_t *flags,
                         uint32_t flag_count);

// Restarts the walk over the children of `node` only, every one reported as entered: the
// nodes `ts_node_child` gives for 0, 1, 2 and so on, in one pass. Keeps the walk's memory.
// False when out of memory.
bool velk_node_walk_children(VelkNodeWalk *walk, TSNode node);

// The next reported node, with its public symbol. The root counts as visible like any node.
VelkWalkEvent velk_node_walk_next(VelkNodeWalk *walk, TSNode *node, TSSymbol *symbol);

void velk_node_walk_free(VelkNodeWalk *walk);

#ifdef __cplusplus
}
#endif

#endif  // QUORREL_SERVICES_AST_NODE_WALK_H_
