// STR_LIST: a list of strings kept, with its bookkeeping, its item pointers
// and private copies of all its strings, in one heap block.
//
//   [ header | item[0] item[1] ... -> free space <- ... strings ]
//
// The item pointers grow upward after the header, the strings are packed
// downward from the end of the block. A list is made with one allocation and
// released with one free. An insertion that needs more room moves the whole
// list to a block twice as large, which is why the inserting calls take the
// list by address; callers go on with the pointer they passed.
//
// Item pointers handed out by HOLKCListGet and HOLKCListRemove point into the
// block and stay valid until the next insertion, clear or free.
#pragma once

#include <cstdint>

enum : int32_t {
    HOLKC_LIST_UNSORTED = 0,       // items stay where they were inserted
    HOLKC_LIST_SORTED = 1,         // ascending by byte comparison
    HOLKC_LIST_SORTED_NOCASE = 16, // ascending by Unicode case-insensitive comparison
};

struct STR_LIST {
    int32_t size;  // bytes of the whole block, header included; at least 512, only ever doubles
    int32_t count; // item slots in use
    int32_t free;  // bytes between the end of the slots and top
    int32_t order; // HOLKC_LIST_*; set on a still empty list to sort it
    char *top;     // lowest byte of the string area
    char *empty;   // the block's last byte, 0: the shared empty string of gap slots
    char *item[];  // count slots; a gap slot points at empty
};

// A new empty unsorted list of max(bytes, 512) bytes; null when out of memory.
STR_LIST *HOLKCListAlloc(int bytes);
// Releases the list; null is ignored.
void HOLKCListFree(STR_LIST *list);

// Stores a copy of s at index (index beyond the end fills the slots between
// with gaps that read as ""); a sorted list ignores index and puts s in order
// in front of an equal item. Returns the index s now stands at, or -1.
int HOLKCListInsert(STR_LIST **pList, int index, const char *s);
int HOLKCListAppend(STR_LIST **pList, const char *s);
int HOLKCListPrepend(STR_LIST **pList, const char *s);

// Index of an item equal to s (strcmp), or -1. Gap slots never match. Refused
// (-1, 0x0D00) on a case-insensitively sorted list.
int HOLKCListFind(const STR_LIST *list, const char *s);
// Item index (a gap reads as ""), or null for an index outside the list.
char *HOLKCListGet(const STR_LIST *list, int index);
// Takes item index out of the list and returns it; its bytes stay in the
// block until the next insertion may reuse them.
char *HOLKCListRemove(STR_LIST *list, int index);
char *HOLKCListRemoveHead(STR_LIST *list);
char *HOLKCListRemoveTail(STR_LIST *list);
// Empties the list in place (size and order mode stay); returns it.
STR_LIST *HOLKCListClear(STR_LIST *list);

// Joins the items with sep into buf of size bytes. Returns the length of the
// joined text, or -1 (0xBF00 when it does not fit; buf then holds the items
// that did, terminated).
int HOLKCListDump2Str(const STR_LIST *list, const char *sep, char *buf, int size);

// Bisects items lo..hi of an ascending list for s (strcmp, or the Unicode
// case-insensitive comparison when unicode is non-zero): the index of an
// equal item, or the bitwise complement of the insertion point.
int HOLKCListBinarySearch(const STR_LIST *list, int hi, int lo, const char *s, int unicode);

// A copy of old in a block twice its size with the strings re-packed (the
// bytes of removed items reclaimed); old is released. Null when out of
// memory or when the doubled size would not fit the size field; old is then
// untouched.
STR_LIST *HOLKCListExpand(STR_LIST *old);
