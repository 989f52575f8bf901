// Singly linked lists of heap nodes whose first field is the link to the next node.
// A head cell (the address of the first-node pointer) stands in for a node whose link
// is the head, so the predecessor of the first node is the head cell itself. Every chain
// of the library uses these: name-hash buckets, field lists, attribute lists, text lists.
#ifndef QUARB_CORE_LIST_H
#define QUARB_CORE_LIST_H

#include <stddef.h>
#include <stdint.h>

// Called per node with the caller's argument; non-zero stops the walk.
using tt_list_cb = int32_t (*)(void *node, void *arg);

// A new zero-filled node of node_size bytes linked at the end; null when out of memory.
void *tt_list_append(void *head, size_t node_size);
// The last node (the head cell for an empty list); null for a null head.
void *tt_list_last(void *head);
// Number of nodes; -1 for a null head.
int32_t tt_list_count(void *head);
// The node whose link is node (the head cell for the first); null when absent.
void *tt_list_find_prev(void *head, void *node);
// Calls cb per node until it returns non-zero; that result (0 at the end). *stopped,
// when given, receives the node it stopped at.
int32_t tt_list_scan(void *head, void **stopped, tt_list_cb cb, void *arg);
// Calls cb per node, then frees it; a non-zero cb result stops, leaving the rest linked.
int32_t tt_list_free(void *head, tt_list_cb cb, void *arg);
// Calls cb on node, then unlinks it (without freeing); cb's non-zero result keeps it.
int32_t tt_list_unlink(void *head, void *node, tt_list_cb cb, void *arg);

#endif
