#include "tests/host/support/hosted.h"

#include <vector>

#include "core/lib/queue.h"

namespace {

// A record on two lists at once, the way a page is on a queue and a hash chain.
struct item {
    int v;
    list_link<item> a;
    list_link<item> b;
};
using alist = list_head<item, &item::a>;
using btailq = tailq_head<item, &item::b>;

static_assert(sizeof(list_link<item>) == 2 * sizeof(void*));
static_assert(sizeof(alist) == sizeof(void*) && sizeof(btailq) == 2 * sizeof(void*));

// Walks a list checking every back-link; returns the values in order.
template <class H, list_link<item> item::*L>
std::vector<int> walk(H& h, item** const* tail) {
    std::vector<int> out;
    item** expect_prevp = &h.first;
    item** last = &h.first;
    for (item* e = h.first; e != nullptr; e = (e->*L).next) {
        EXPECT_EQ((e->*L).prevp, expect_prevp) << "back-link of " << e->v;
        expect_prevp = &(e->*L).next;
        last = &(e->*L).next;
        out.push_back(e->v);
    }
    if (tail != nullptr) { EXPECT_EQ(*tail, last) << "tail pointer"; }
    return out;
}
std::vector<int> walk_a(alist& h) { return walk<alist, &item::a>(h, nullptr); }
std::vector<int> walk_b(btailq& h) { return walk<btailq, &item::b>(h, &h.last); }

using V = std::vector<int>;

TEST(queue, list_insert_remove) {
    item x[4] = {{0, {}, {}}, {1, {}, {}}, {2, {}, {}}, {3, {}, {}}};
    alist h;
    h.init();
    EXPECT_TRUE(h.empty());
    h.insert_head(&x[1]);
    h.insert_head(&x[0]);
    alist::insert_after(&x[1], &x[3]);                   // after the last
    alist::insert_after(&x[1], &x[2]);                   // in the middle
    EXPECT_EQ(walk_a(h), (V{0, 1, 2, 3}));
    EXPECT_EQ(alist::next(&x[1]), &x[2]);

    alist::remove(&x[0]);                                // the first
    EXPECT_EQ(walk_a(h), (V{1, 2, 3}));
    alist::remove(&x[2]);                                // the middle
    EXPECT_EQ(x[2].a.next, &x[3]) << "a removed record still leads on";
    EXPECT_EQ(walk_a(h), (V{1, 3}));
    alist::remove(&x[3]);                                // the last
    EXPECT_EQ(walk_a(h), (V{1}));
    alist::remove(&x[1]);
    EXPECT_TRUE(h.empty());
}

TEST(queue, tailq_insert_remove) {
    item x[5] = {{0, {}, {}}, {1, {}, {}}, {2, {}, {}}, {3, {}, {}}, {4, {}, {}}};
    btailq q;
    q.init();
    EXPECT_TRUE(q.empty());
    EXPECT_EQ(q.remove_head(), nullptr);
    q.insert_tail(&x[2]);
    q.insert_head(&x[0]);
    q.insert_after(&x[0], &x[1]);
    q.insert_after(&x[2], &x[3]);                        // after the last moves the tail
    q.insert_tail(&x[4]);
    EXPECT_EQ(walk_b(q), (V{0, 1, 2, 3, 4}));
    EXPECT_EQ(q.count(), 5u);

    q.remove(&x[4]);                                     // the last: tail moves back
    EXPECT_FALSE(btailq::linked(&x[4]));
    EXPECT_EQ(x[4].b.next, nullptr);
    EXPECT_EQ(walk_b(q), (V{0, 1, 2, 3}));
    q.remove(&x[2]);
    EXPECT_EQ(walk_b(q), (V{0, 1, 3}));
    EXPECT_EQ(q.remove_head(), &x[0]);
    EXPECT_EQ(walk_b(q), (V{1, 3}));
    EXPECT_TRUE(btailq::linked(&x[1]));
    q.remove(&x[1]);
    q.remove(&x[3]);
    EXPECT_TRUE(q.empty());
    EXPECT_EQ(q.last, &q.first);
    q.insert_head(&x[3]);                                // insert_head into an empty queue sets the tail
    q.insert_tail(&x[4]);
    EXPECT_EQ(walk_b(q), (V{3, 4}));
}

TEST(queue, tailq_concat) {
    item x[4] = {{0, {}, {}}, {1, {}, {}}, {2, {}, {}}, {3, {}, {}}};
    btailq q, r;
    q.init();
    r.init();
    q.concat(r);                                         // empty onto empty
    EXPECT_TRUE(q.empty());
    EXPECT_EQ(q.last, &q.first);
    r.insert_tail(&x[0]);
    r.insert_tail(&x[1]);
    q.concat(r);                                         // onto an empty queue
    EXPECT_TRUE(r.empty());
    EXPECT_EQ(r.last, &r.first);
    r.insert_tail(&x[2]);
    r.insert_tail(&x[3]);
    q.concat(r);
    EXPECT_EQ(walk_b(q), (V{0, 1, 2, 3}));
    EXPECT_TRUE(r.empty());
}

TEST(queue, one_record_on_two_lists) {
    item x[3] = {{0, {}, {}}, {1, {}, {}}, {2, {}, {}}};
    alist h;
    btailq q;
    h.init();
    q.init();
    for (item& e : x) {
        h.insert_head(&e);
        q.insert_tail(&e);
    }
    alist::remove(&x[1]);
    EXPECT_EQ(walk_a(h), (V{2, 0}));
    EXPECT_EQ(walk_b(q), (V{0, 1, 2})) << "the other list is untouched";
    q.remove(&x[0]);
    EXPECT_EQ(walk_a(h), (V{2, 0}));
    EXPECT_EQ(walk_b(q), (V{1, 2}));
}

// A record on a both-ways list.
struct ditem {
    int v;
    dlist_link<ditem> l;
};
constexpr auto dl = &ditem::l;

// Walks forwards checking every prev link and the last pointer; returns the values in order.
V walk_d(const dlist_head<ditem>& h) {
    V out;
    const ditem* prev = nullptr;
    for (const ditem* e = h.first; e != nullptr; e = e->l.next) {
        EXPECT_EQ(e->l.prev, prev) << "prev link of " << e->v;
        prev = e;
        out.push_back(e->v);
    }
    EXPECT_EQ(h.last, prev) << "last pointer";
    return out;
}

TEST(queue, dlist_insert_remove) {
    ditem x[4] = {{0, {}}, {1, {}}, {2, {}}, {3, {}}};
    dlist_head<ditem> h{};
    dlist_insert_tail<ditem, dl>(h, &x[1]);              // tail of an empty list sets both ends
    EXPECT_EQ(h.first, &x[1]);
    dlist_insert_head<ditem, dl>(h, &x[0]);
    dlist_insert_tail<ditem, dl>(h, &x[2]);
    dlist_insert_tail<ditem, dl>(h, &x[3]);
    EXPECT_EQ(walk_d(h), (V{0, 1, 2, 3}));

    dlist_remove<ditem, dl>(h, &x[3]);                   // the last: last moves back
    EXPECT_EQ(x[3].l.next, nullptr);
    EXPECT_EQ(x[3].l.prev, nullptr);
    EXPECT_EQ(walk_d(h), (V{0, 1, 2}));
    dlist_remove<ditem, dl>(h, &x[1]);                   // the middle
    EXPECT_EQ(walk_d(h), (V{0, 2}));
    dlist_remove<ditem, dl>(h, &x[0]);                   // the first
    EXPECT_EQ(walk_d(h), (V{2}));
    dlist_remove<ditem, dl>(h, &x[2]);
    EXPECT_EQ(h.first, nullptr);
    EXPECT_EQ(h.last, nullptr);
    dlist_insert_head<ditem, dl>(h, &x[3]);              // head of an empty list sets both ends
    EXPECT_EQ(walk_d(h), (V{3}));
}

}  // namespace
