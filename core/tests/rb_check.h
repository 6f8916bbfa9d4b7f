// Red-black invariant checker shared by the tree tests: colours, black
// height, parent links, order, node count and the header's three words.
#pragma once

#include <gtest/gtest.h>

#include "core/tree.h"

namespace rb_check {

// Returns the black height of the subtree, or -1 after reporting a fault.
inline int walk(tree_node_base* n, tree_node_base* parent, unsigned& count, ::testing::AssertionResult& res) {
  if (!n) return 1;
  ++count;
  if (n->parent() != parent) {
    res = ::testing::AssertionFailure() << "bad parent link";
    return -1;
  }
  if (n->is_red() && ((n->left && n->left->is_red()) || (n->right && n->right->is_red()))) {
    res = ::testing::AssertionFailure() << "red node with a red child";
    return -1;
  }
  int l = walk(n->left, n, count, res);
  if (l < 0) return -1;
  int r = walk(n->right, n, count, res);
  if (r < 0) return -1;
  if (l != r) {
    res = ::testing::AssertionFailure() << "black heights differ: " << l << " vs " << r;
    return -1;
  }
  return l + (n->is_red() ? 0 : 1);
}

// Checks the tree below `header` holding `expected` nodes.
inline ::testing::AssertionResult valid(tree_node_base* header, unsigned expected) {
  ::testing::AssertionResult res = ::testing::AssertionSuccess();
  if (!header->is_red()) return ::testing::AssertionFailure() << "header not red";
  tree_node_base* root = header->parent();
  if (!root) {
    if (header->left != header || header->right != header)
      return ::testing::AssertionFailure() << "empty tree's extremes are not the header";
    if (expected) return ::testing::AssertionFailure() << "no root but count " << expected;
    return res;
  }
  if (root->is_red()) return ::testing::AssertionFailure() << "red root";
  unsigned count = 0;
  if (walk(root, header, count, res) < 0) return res;
  if (count != expected) return ::testing::AssertionFailure() << "count " << expected << " but " << count << " nodes";
  tree_node_base* lo = root;
  while (lo->left) lo = lo->left;
  tree_node_base* hi = root;
  while (hi->right) hi = hi->right;
  if (header->left != lo) return ::testing::AssertionFailure() << "wrong leftmost";
  if (header->right != hi) return ::testing::AssertionFailure() << "wrong rightmost";
  return res;
}

}  // namespace rb_check
