/*
 * Splices runs of entries between circular lists by relinking only their ends, whatever their
 * number.
 */
#include "core/list.h"

namespace nimb {

// Moves the entries from the front through entry; when entry is the list head, new_head is left
// unset.
void list_cut_into(list_head* new_head, list_head* list, list_head* entry) {
	if (entry == list)
		return;
	list_head* first = list->next;
	list_head* rest = entry->next;
	new_head->next = first;
	first->prev = new_head;
	new_head->prev = entry;
	entry->next = new_head;
	list->next = rest;
	rest->prev = list;
}

void list_move_all_to_tail(list_head* list, list_head* dest) {
	if (!list_empty(list)) {
		list_head* first = list->next;
		list_head* last = list->prev;
		first->prev = dest->prev;
		dest->prev->next = first;
		last->next = dest;
		dest->prev = last;
	}
	list_init(list);
}

} // namespace nimb
