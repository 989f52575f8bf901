// Singly linked lists of heap nodes whose first field is the link to the next node.
// A head cell (the address of the first-node pointer) stands in for a node whose link
// is the head, so the predecessor of the first node is the head cell itself.
#include <stdlib.h>

#include "list.h"

namespace {
inline void *&link_of(void *node) { return *static_cast<void **>(node); }
} // namespace

void *tt_list_find_prev(void *head, void *node) {
  for (void *cur = head; cur != nullptr; cur = link_of(cur))
    if (link_of(cur) == node) return cur;
  return nullptr;
}

void *tt_list_append(void *head, size_t node_size) {
  if (head == nullptr) return nullptr;
  if (node_size < sizeof(void *)) node_size = sizeof(void *);
  void *node = calloc(1, node_size);
  if (node == nullptr) return nullptr;
  link_of(tt_list_find_prev(head, nullptr)) = node;
  return node;
}

void *tt_list_last(void *head) {
  return head == nullptr ? nullptr : tt_list_find_prev(head, nullptr);
}

int32_t tt_list_count(void *head) {
  if (head == nullptr) return -1;
  int32_t n = 0;
  for (void *cur = link_of(head); cur != nullptr; cur = link_of(cur))
    ++n;
  return n;
}

int32_t tt_list_scan(void *head, void **stopped, tt_list_cb cb, void *arg) {
  if (head == nullptr || cb == nullptr) return 0;
  void *cur = link_of(head);
  int32_t rc = 0;
  while (cur != nullptr) {
    void *next = link_of(cur); // read first: the callback may free its node
    rc = cb(cur, arg);
    if (rc != 0) break;
    cur = next;
  }
  if (stopped != nullptr) *stopped = cur;
  return rc;
}

int32_t tt_list_free(void *head, tt_list_cb cb, void *arg) {
  if (head == nullptr) return -1;
  void *cur = link_of(head);
  int32_t rc = 0;
  while (cur != nullptr) {
    void *next = link_of(cur);
    if (cb != nullptr) {
      rc = cb(cur, arg);
      if (rc != 0) break;
    }
    free(cur);
    cur = next;
  }
  link_of(head) = cur; // nodes not freed stay reachable
  return rc;
}

int32_t tt_list_unlink(void *head, void *node, tt_list_cb cb, void *arg) {
  if (head == nullptr || node == nullptr) return -1;
  void *prev = tt_list_find_prev(head, node);
  if (prev == nullptr) return -1;
  void *next = link_of(node);
  if (cb != nullptr) {
    int32_t rc = cb(node, arg);
    if (rc != 0) return rc;
  }
  link_of(prev) = next;
  return 0;
}
