// Typed intrusive lists: a record carries a link per list it may be on, and the operations
// name the link member, so a list can only hold records through that one link.
//
// list_head and tailq_head link {next, address of the previous next pointer}: a record is
// removed without knowing its head, and the head's type names the link.
// - list_head: {first}. Insert at the head or after a record; remove leaves the removed
//   record's links as they were, so a walk may step on from a record just removed.
// - tailq_head: {first, address of the last next pointer}. Also appends in constant time;
//   remove clears the links, prevp == nullptr meaning on no queue of that link.
// - dlist_head: {first, last} over {next, previous record} links, for lists walked from
//   either end. The head names only the record type (the operations name the link), so a
//   record can hold a head of records declared after it.
//
// No locking here: the level that guards the records guards their lists.
#pragma once

#include <cstddef>

template <class T>
struct list_link {
    T* next;
    T** prevp;                             // the previous record's next, or the head's first
};

template <class T, list_link<T> T::*L>
struct list_head {
    T* first;

    void init() { first = nullptr; }
    bool empty() const { return first == nullptr; }
    static T* next(const T* e) { return (e->*L).next; }

    void insert_head(T* e) {
        list_link<T>& l = e->*L;
        if ((l.next = first) != nullptr) (first->*L).prevp = &l.next;
        first = e;
        l.prevp = &first;
    }
    static void insert_after(T* at, T* e) {
        list_link<T>& a = at->*L;
        list_link<T>& l = e->*L;
        if ((l.next = a.next) != nullptr) (a.next->*L).prevp = &l.next;
        a.next = e;
        l.prevp = &a.next;
    }
    static void remove(T* e) {
        list_link<T>& l = e->*L;
        if (l.next != nullptr) (l.next->*L).prevp = l.prevp;
        *l.prevp = l.next;
    }
};

template <class T, list_link<T> T::*L>
struct tailq_head {
    T* first;
    T** last;                              // &first when empty

    void init() { first = nullptr; last = &first; }
    bool empty() const { return first == nullptr; }
    static T* next(const T* e) { return (e->*L).next; }
    static bool linked(const T* e) { return (e->*L).prevp != nullptr; }

    void insert_tail(T* e) {
        list_link<T>& l = e->*L;
        l.next = nullptr;
        l.prevp = last;
        *last = e;
        last = &l.next;
    }
    void insert_head(T* e) {
        list_link<T>& l = e->*L;
        l.next = first;
        if (first != nullptr) (first->*L).prevp = &l.next;
        else last = &l.next;
        first = e;
        l.prevp = &first;
    }
    void insert_after(T* at, T* e) {
        list_link<T>& a = at->*L;
        list_link<T>& l = e->*L;
        l.next = a.next;
        if (a.next != nullptr) (a.next->*L).prevp = &l.next;
        else last = &l.next;
        a.next = e;
        l.prevp = &a.next;
    }
    static void insert_before(T* at, T* e) {
        list_link<T>& a = at->*L;
        list_link<T>& l = e->*L;
        l.prevp = a.prevp;
        l.next = at;
        *a.prevp = e;
        a.prevp = &l.next;
    }
    void remove(T* e) {
        list_link<T>& l = e->*L;
        if (l.next != nullptr) (l.next->*L).prevp = l.prevp;
        else last = l.prevp;
        *l.prevp = l.next;
        l.prevp = nullptr;
        l.next = nullptr;
    }
    T* remove_head() {
        T* e = first;
        if (e != nullptr) remove(e);
        return e;
    }
    // Moves every record of `from` to the end of this queue; `from` becomes empty.
    void concat(tailq_head& from) {
        if (from.first == nullptr) return;
        *last = from.first;
        (from.first->*L).prevp = last;
        last = from.last;
        from.init();
    }
    size_t count() const {
        size_t n = 0;
        for (T* e = first; e != nullptr; e = (e->*L).next) ++n;
        return n;
    }
};

template <class T>
struct dlist_link {
    T* next;                               // toward the last
    T* prev;                               // toward the first
};

template <class T>
struct dlist_head {
    T* first;
    T* last;
};

template <class T, dlist_link<T> T::*L>
void dlist_insert_head(dlist_head<T>& h, T* e) {
    (e->*L).prev = nullptr;
    (e->*L).next = h.first;
    if (h.first) (h.first->*L).prev = e; else h.last = e;
    h.first = e;
}
template <class T, dlist_link<T> T::*L>
void dlist_insert_tail(dlist_head<T>& h, T* e) {
    (e->*L).next = nullptr;
    (e->*L).prev = h.last;
    if (h.last) (h.last->*L).next = e; else h.first = e;
    h.last = e;
}
// Clears e's links.
template <class T, dlist_link<T> T::*L>
void dlist_remove(dlist_head<T>& h, T* e) {
    if ((e->*L).prev) ((e->*L).prev->*L).next = (e->*L).next; else h.first = (e->*L).next;
    if ((e->*L).next) ((e->*L).next->*L).prev = (e->*L).prev; else h.last = (e->*L).prev;
    (e->*L).next = (e->*L).prev = nullptr;
}
