// Circular doubly linked lists of entries embedded in the listed objects.
// An empty list's head points to itself both ways.
#pragma once

#include "core/compiler.h"

namespace nimb {

struct list_head {
	list_head* next;
	list_head* prev;
};

#define LIST_HEAD_INIT(name) { &(name), &(name) }

inline void list_init(list_head* head) {
	head->next = head;
	head->prev = head;
}

inline bool list_empty(const list_head* head) { return head->next == head; }

inline void list_insert_between(list_head* entry, list_head* prev, list_head* next) {
	entry->next = next;
	entry->prev = prev;
	prev->next = entry;
	next->prev = entry;
}

// Inserts entry right after head: at the front of a list.
inline void list_push_front(list_head* entry, list_head* head) {
	list_insert_between(entry, head, head->next);
}

// Inserts entry right before head: at the tail of a list.
inline void list_push_back(list_head* entry, list_head* head) {
	list_insert_between(entry, head->prev, head);
}

inline void list_del(list_head* entry) {
	entry->prev->next = entry->next;
	entry->next->prev = entry->prev;
#if defined(NIMB_HOST)
	// Poisoned so that a use after unlinking faults at once in tests.
	entry->next = reinterpret_cast<list_head*>(uintptr_t{0xdead0001});
	entry->prev = reinterpret_cast<list_head*>(uintptr_t{0xdead0002});
#endif
}

inline bool list_is_head(const list_head* entry, const list_head* head) { return entry == head; }

void list_cut_into(list_head* new_head, list_head* list, list_head* entry);
void list_move_all_to_tail(list_head* list, list_head* dest);

#define list_entry(ptr, type, member) container_of(ptr, type, member)
#define list_first_entry(head, type, member) \
	(list_empty(head) ? nullptr : list_entry((head)->next, type, member))
#define list_last_entry(head, type, member) \
	(list_empty(head) ? nullptr : list_entry((head)->prev, type, member))

#define list_for_each_entry(pos, head, type, member)                 \
	for (type* pos = list_entry((head)->next, type, member);         \
	     &pos->member != (head); pos = list_entry(pos->member.next, type, member))

#define list_for_each_entry_reverse(pos, head, type, member)         \
	for (type* pos = list_entry((head)->prev, type, member);         \
	     &pos->member != (head); pos = list_entry(pos->member.prev, type, member))

// Safe against unlinking pos inside the loop.
#define list_for_each_entry_safe(pos, tmp, head, type, member)                                    \
	for (type* pos = list_entry((head)->next, type, member),                                      \
	          *tmp = list_entry(pos->member.next, type, member);                                  \
	     &pos->member != (head); pos = tmp, tmp = list_entry(tmp->member.next, type, member))

} // namespace nimb
