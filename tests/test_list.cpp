// Linked-list helper.
#include <gtest/gtest.h>

#include <stdlib.h>

#include "list.h"

namespace {
// The link has to stay the first member: the helper is told only a node's size, and it treats the
// head cell and a node alike, as a place that holds the next pointer.
struct node {
  node *next;
  int value;
};

// The destructor frees whatever is still linked, so a test must free only nodes it has unlinked.
struct list {
  node *head = nullptr;
  ~list() { tt_list_free(&head, nullptr, nullptr); }
  node *add(int v) {
    auto *n = static_cast<node *>(tt_list_append(&head, sizeof(node)));
    n->value = v;
    return n;
  }
};

// A callback for scan, free and unlink. 0 lets the operation go on; 5 is just a non-zero value
// that the tests can recognise when it is handed back.
int32_t stop_at_value(void *n, void *arg) {
  return static_cast<node *>(n)->value == *static_cast<int *>(arg) ? 5 : 0;
}
} // namespace

TEST(ListTest, AppendLinksAtTheEndAndCounts) {
  list l;
  EXPECT_EQ(tt_list_count(&l.head), 0);
  EXPECT_EQ(tt_list_last(&l.head), &l.head) << "the last of an empty list is the head cell";
  node *a = l.add(1);
  EXPECT_EQ(l.head, a);
  node *b = l.add(2);
  EXPECT_EQ(a->next, b);
  EXPECT_EQ(tt_list_count(&l.head), 2);
  EXPECT_EQ(tt_list_last(&l.head), b);
  // The first node's predecessor is the head cell, so a caller needs no special case for it.
  EXPECT_EQ(tt_list_find_prev(&l.head, a), &l.head);
  EXPECT_EQ(tt_list_find_prev(&l.head, b), a);
}

TEST(ListTest, NullHeadCell) {
  EXPECT_EQ(tt_list_append(nullptr, sizeof(node)), nullptr);
  EXPECT_EQ(tt_list_last(nullptr), nullptr);
  EXPECT_EQ(tt_list_count(nullptr), -1);
  EXPECT_EQ(tt_list_find_prev(nullptr, nullptr), nullptr);
  EXPECT_EQ(tt_list_free(nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(tt_list_unlink(nullptr, nullptr, nullptr, nullptr), -1);
  void *stopped = &stopped;
  EXPECT_EQ(tt_list_scan(nullptr, &stopped, stop_at_value, nullptr), 0);
  EXPECT_EQ(stopped, &stopped) << "the out pointer stays untouched";
}

TEST(ListTest, ScanStopsAtTheFirstNonZeroResult) {
  list l;
  l.add(1);
  l.add(2);
  node *third = l.add(3);
  int want = 3;
  void *stopped = nullptr;
  EXPECT_EQ(tt_list_scan(&l.head, &stopped, stop_at_value, &want), 5);
  EXPECT_EQ(stopped, third);
  // No node holds 9, so the scan runs to the end and replaces the earlier node in stopped with
  // null.
  want = 9;
  EXPECT_EQ(tt_list_scan(&l.head, &stopped, stop_at_value, &want), 0);
  EXPECT_EQ(stopped, nullptr);
}

TEST(ListTest, ScanCallbackMayFreeItsNode) {
  // A plain pointer, not a list: it dangles after the scan, and the destructor would free the
  // nodes again.
  node *head = nullptr;
  for (int i = 0; i < 3; ++i)
    static_cast<node *>(tt_list_append(&head, sizeof(node)))->value = i;
  auto free_node = [](void *n, void *) -> int32_t {
    free(n);
    return 0;
  };
  // Works only if the scan reads a node's link before it calls the callback.
  EXPECT_EQ(tt_list_scan(&head, nullptr, free_node, nullptr), 0);
}

TEST(ListTest, FreeStopsAtARefusedNodeAndKeepsTheRestReachable) {
  list l;
  l.add(1);
  node *second = l.add(2);
  l.add(3);
  int refuse = 2;
  // Node 1 gets 0 and is freed, node 2 gets 5 and stops the call, so the head moves on to node 2
  // and two nodes remain.
  EXPECT_EQ(tt_list_free(&l.head, stop_at_value, &refuse), 5);
  EXPECT_EQ(l.head, second);
  EXPECT_EQ(tt_list_count(&l.head), 2);
  EXPECT_EQ(tt_list_free(&l.head, nullptr, nullptr), 0);
  EXPECT_EQ(l.head, nullptr);
}

TEST(ListTest, Unlink) {
  list l;
  node *a = l.add(1);
  node *b = l.add(2);
  node stranger{nullptr, 7};
  // A node that is not in the list gives -1, and the list stays as it is.
  EXPECT_EQ(tt_list_unlink(&l.head, &stranger, nullptr, nullptr), -1);
  int refuse = 1;
  EXPECT_EQ(tt_list_unlink(&l.head, a, stop_at_value, &refuse), 5) << "a refusing callback";
  EXPECT_EQ(l.head, a);
  EXPECT_EQ(tt_list_unlink(&l.head, a, nullptr, nullptr), 0);
  EXPECT_EQ(l.head, b);
  // Without a callback, unlinking does not free the node; it belongs to the caller from then on.
  free(a);
}
