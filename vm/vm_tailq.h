// Typed tail queues for the VM records: a head {first, address of the last next pointer} and
// per-record links {next, address of the previous next pointer}.
//
// A record may sit on several queues at once through different link members (a page is on a
// paging or free queue, a hash bucket and its object's list). prevp == nullptr means the
// record is on no queue of that link.
#pragma once

#include <cstddef>

template <class T>
struct tq_link {
    T* next;
    T** prevp;
};

template <class T, tq_link<T> T::*L>
struct tq_head {
    T* first;
    T** last;                              // &first when empty

    void init() { first = nullptr; last = &first; }
    bool empty() const { return first == nullptr; }
    static T* next(const T* e) { return (e->*L).next; }
    static bool linked(const T* e) { return (e->*L).prevp != nullptr; }

    void insert_tail(T* e) {
        tq_link<T>& l = e->*L;
        l.next = nullptr;
        l.prevp = last;
        *last = e;
        last = &l.next;
    }
    void insert_head(T* e) {
        tq_link<T>& l = e->*L;
        l.next = first;
        if (first != nullptr) (first->*L).prevp = &l.next;
        else last = &l.next;
        first = e;
        l.prevp = &first;
    }
    void insert_after(T* at, T* e) {
        tq_link<T>& a = at->*L;
        tq_link<T>& l = e->*L;
        l.next = a.next;
        if (a.next != nullptr) (a.next->*L).prevp = &l.next;
        else last = &l.next;
        a.next = e;
        l.prevp = &a.next;
    }
    void remove(T* e) {
        tq_link<T>& l = e->*L;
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
    void concat(tq_head& from) {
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
