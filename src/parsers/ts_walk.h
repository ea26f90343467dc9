#pragma once
// Iterative walks over tree-sitter nodes. A tree cursor keeps them linear and
// free of recursion, so no nesting depth of the input can exhaust the stack.
#include <tree_sitter/api.h>

#include <cstdint>

namespace quorvel {

// Calls f(child) for every direct child (named and anonymous) in source order
// while f returns true.
template <class F>
void for_each_child(TSNode node, F&& f) {
  if (ts_node_child_count(node) == 0) return;
  struct Cursor {
    TSTreeCursor cursor;
    ~Cursor() { ts_tree_cursor_delete(&cursor); }
  } c{ts_tree_cursor_new(node)};
  if (!ts_tree_cursor_goto_first_child(&c.cursor)) return;
  do {
    if (!f(ts_tree_cursor_current_node(&c.cursor))) break;
  } while (ts_tree_cursor_goto_next_sibling(&c.cursor));
}

// Visits `root` and its descendants in pre-order (a node before its children,
// children in source order). `visit(node, depth)` (root at depth 0) returns
// whether to visit the node's children.
template <class Visit>
void preorder_walk(TSNode root, Visit&& visit) {
  if (ts_node_is_null(root)) return;
  struct Cursor {
    TSTreeCursor cursor;
    ~Cursor() { ts_tree_cursor_delete(&cursor); }
  } c{ts_tree_cursor_new(root)};
  uint32_t depth = 0;
  while (true) {
    if (visit(ts_tree_cursor_current_node(&c.cursor), depth) && ts_tree_cursor_goto_first_child(&c.cursor)) {
      ++depth;
      continue;
    }
    while (depth > 0 && !ts_tree_cursor_goto_next_sibling(&c.cursor)) {
      ts_tree_cursor_goto_parent(&c.cursor);
      --depth;
    }
    if (depth == 0) break;
  }
}

}  // namespace quorvel
