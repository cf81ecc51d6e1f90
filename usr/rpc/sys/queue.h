/* The doubly linked lists and tail queues the RPC library, rpcbind and the
 * NFS tools use; the box's C library has no such header. A tail queue's head
 * holds the first element and the address of the last element's forward
 * link; each entry holds its forward link and the address of the link that
 * points at it. Head and entry share that layout, which lets the backward
 * walks read an entry's back link as if it were a head. A list is the same
 * without the tail pointer. */
#ifndef ULVEK_SYS_QUEUE_H
#define ULVEK_SYS_QUEUE_H

#define TAILQ_HEAD(name, type)                                                           \
	struct name {                                                                    \
		struct type *tqh_first;                                                  \
		struct type **tqh_last;                                                  \
	}

#define TAILQ_ENTRY(type)                                                                \
	struct {                                                                         \
		struct type *tqe_next;                                                   \
		struct type **tqe_prev;                                                  \
	}

#define TAILQ_FIRST(head) ((head)->tqh_first)
/* The link pointing at the last element lies inside it (or is the head's
 * first pointer); read as a head, its second word is that element's back
 * link, the address of the pointer to the last element. */
#define TAILQ_LAST(head, headname) (*(((struct headname *)((head)->tqh_last))->tqh_last))
#define TAILQ_PREV(elm, headname, field)                                                 \
	(*(((struct headname *)((elm)->field.tqe_prev))->tqh_last))
#define TAILQ_NEXT(elm, field) ((elm)->field.tqe_next)
#define TAILQ_EMPTY(head) ((head)->tqh_first == NULL)

#define TAILQ_INIT(head)                                                                 \
	do {                                                                             \
		(head)->tqh_first = NULL;                                                \
		(head)->tqh_last = &(head)->tqh_first;                                   \
	} while (0)

#define TAILQ_INSERT_HEAD(head, elm, field)                                              \
	do {                                                                             \
		(elm)->field.tqe_next = (head)->tqh_first;                               \
		if ((elm)->field.tqe_next != NULL)                                       \
			(head)->tqh_first->field.tqe_prev = &(elm)->field.tqe_next;      \
		else                                                                     \
			(head)->tqh_last = &(elm)->field.tqe_next;                       \
		(head)->tqh_first = (elm);                                               \
		(elm)->field.tqe_prev = &(head)->tqh_first;                              \
	} while (0)

#define TAILQ_INSERT_TAIL(head, elm, field)                                              \
	do {                                                                             \
		(elm)->field.tqe_next = NULL;                                            \
		(elm)->field.tqe_prev = (head)->tqh_last;                                \
		*(head)->tqh_last = (elm);                                               \
		(head)->tqh_last = &(elm)->field.tqe_next;                               \
	} while (0)

#define TAILQ_INSERT_AFTER(head, listelm, elm, field)                                    \
	do {                                                                             \
		(elm)->field.tqe_next = (listelm)->field.tqe_next;                       \
		if ((elm)->field.tqe_next != NULL)                                       \
			(elm)->field.tqe_next->field.tqe_prev = &(elm)->field.tqe_next;  \
		else                                                                     \
			(head)->tqh_last = &(elm)->field.tqe_next;                       \
		(listelm)->field.tqe_next = (elm);                                       \
		(elm)->field.tqe_prev = &(listelm)->field.tqe_next;                      \
	} while (0)

#define TAILQ_REMOVE(head, elm, field)                                                   \
	do {                                                                             \
		if ((elm)->field.tqe_next != NULL)                                       \
			(elm)->field.tqe_next->field.tqe_prev = (elm)->field.tqe_prev;   \
		else                                                                     \
			(head)->tqh_last = (elm)->field.tqe_prev;                        \
		*(elm)->field.tqe_prev = (elm)->field.tqe_next;                          \
	} while (0)

#define TAILQ_FOREACH(var, head, field)                                                  \
	for ((var) = (head)->tqh_first; (var) != NULL; (var) = (var)->field.tqe_next)

#define LIST_HEAD(name, type)                                                            \
	struct name {                                                                    \
		struct type *lh_first;                                                   \
	}

#define LIST_ENTRY(type)                                                                 \
	struct {                                                                         \
		struct type *le_next;                                                    \
		struct type **le_prev;                                                   \
	}

#define LIST_FIRST(head) ((head)->lh_first)
#define LIST_NEXT(elm, field) ((elm)->field.le_next)
#define LIST_EMPTY(head) ((head)->lh_first == NULL)
#define LIST_INIT(head) ((head)->lh_first = NULL)

#define LIST_INSERT_HEAD(head, elm, field)                                               \
	do {                                                                             \
		(elm)->field.le_next = (head)->lh_first;                                 \
		if ((elm)->field.le_next != NULL)                                        \
			(head)->lh_first->field.le_prev = &(elm)->field.le_next;         \
		(head)->lh_first = (elm);                                                \
		(elm)->field.le_prev = &(head)->lh_first;                                \
	} while (0)

#define LIST_REMOVE(elm, field)                                                          \
	do {                                                                             \
		if ((elm)->field.le_next != NULL)                                        \
			(elm)->field.le_next->field.le_prev = (elm)->field.le_prev;      \
		*(elm)->field.le_prev = (elm)->field.le_next;                            \
	} while (0)

#define LIST_FOREACH(var, head, field)                                                   \
	for ((var) = (head)->lh_first; (var) != NULL; (var) = (var)->field.le_next)

#endif
