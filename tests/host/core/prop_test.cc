// The property store: entry reuse, by-reference values, bounded fetches and listings,
// removal, duplication and table growth.
#include "tests/host/support/hosted.h"

#include "tests/host/support/fibers.h"
#include "tests/host/support/kmem.h"

#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "core/prop.h"
#include "core/sleep.h"

namespace {
// Each test gets its own new database in db, and prop_store, prop_fetch and the listing calls are
// checked both by their results and by looking into the database's own chains through entry().
// Stores here pass 0 as the last argument unless a test calls prop_store itself.
class prop_fixture : public ::testing::Test {
protected:
    prop_db* db = nullptr;
    static void SetUpTestSuite() {
        // The kernel map is shared by the whole test program and may already be set up by another
        // suite, so it is made only when absent.
        if (kmem_map == nullptr) kmem_map_init();
    }
    // The name is longer than the record holds, so that the first test can see where it is cut.
    void SetUp() override { db = propdb_new("test-database-with-a-long-name-beyond-32"); }
    void TearDown() override {
        hosted::fibers_reset();            // a fiber a failed test left asleep is abandoned
        // A sleep still armed by a test that stopped early would otherwise catch an allocation of
        // the next test.
        hosted::kmem_sleep_on_next(nullptr);
        propdb_free(db);
    }

    // Walks the hash chain by hand to get the entry's address, which prop_fetch does not give. It
    // hashes with the present dt_hashsize, so it also works after the table has grown. Null means
    // that the object or the name is absent.
    prop_entry* entry(uint32_t id, const char* name) {
        for (prop_object* o = db->dt_hash[prop_hash(id, db->dt_hashsize)]; o; o = o->po_next)
            if (o->po_id == id)
                for (prop_entry* pe = o->po_props; pe; pe = pe->pe_next)
                    if (strcmp(pe->pe_name, name) == 0) return pe;
        return nullptr;
    }
    // A negative type stores the caller's pointer instead of a copy, so for such a value the
    // buffer must outlive the property.
    int store(uint32_t id, const char* name, const void* val, size_t len, int type = 1) {
        return prop_store(db, id, name, const_cast<void*>(val), len, type, 0);
    }
};

// New databases go in at the head of prop_db_list, so freeing the second brings db back to the
// front. The name keeps 31 characters and a terminator.
TEST_F(prop_fixture, database_list_and_name) {
    EXPECT_EQ(prop_db_list.first, db);
    EXPECT_STREQ(db->dt_name, "test-database-with-a-long-name-");
    EXPECT_EQ(db->dt_hashsize, 32u);
    prop_db* second = propdb_new("second");
    EXPECT_EQ(prop_db_list.first, second);
    propdb_free(second);
    EXPECT_EQ(prop_db_list.first, db);
}

TEST_F(prop_fixture, smaller_values_reuse_the_entry_larger_ones_replace_it) {
    ASSERT_EQ(store(0xc0de, "name", "0123456789", 10), 0);
    prop_entry* first = entry(0xc0de, "name");
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(store(0xc0de, "name", "abcdef", 6, 2), 0);
    EXPECT_EQ(entry(0xc0de, "name"), first) << "8 < 12 after rounding";
    // Twelve bytes equal the rounded size of the first value (10 becomes 12), yet this store must
    // still get a new entry: reuse needs a strictly smaller size.
    ASSERT_EQ(store(0xc0de, "name", "ABCDEFGHIJKL", 12, 3), 0);
    prop_entry* replaced = entry(0xc0de, "name");
    EXPECT_NE(replaced, first);
    char buf[16] = {};
    int type = 0;
    EXPECT_EQ(prop_fetch(db, 0xc0de, "name", buf, sizeof buf, &type), 12);
    EXPECT_EQ(std::string(buf), "ABCDEFGHIJKL");
    EXPECT_EQ(type, 3);
    // The count is four letters and a terminator; an old entry left beside the new one would make
    // it 10.
    EXPECT_EQ(prop_list_names(db, 0xc0de, nullptr, 0), 5u) << "one entry of that name left";
}

TEST_F(prop_fixture, by_reference_values_are_read_at_fetch_time) {
    char value[8] = "before";
    ASSERT_EQ(store(7, "ref", value, sizeof value, -1), 0);
    // The caller's buffer changes after the store with no second store, so a fetch that returned
    // "before" would show that a copy had been taken.
    memcpy(value, "after!", 7);
    char buf[8] = {};
    int type = 0;
    EXPECT_EQ(prop_fetch(db, 7, "ref", buf, sizeof buf, &type), 8);
    EXPECT_STREQ(buf, "after!");
    EXPECT_EQ(type, -1);
    EXPECT_EQ(entry(7, "ref")->pe_val, value);
}

TEST_F(prop_fixture, fetch_is_bounded_and_reports_absence) {
    ASSERT_EQ(store(1, "ten", "0123456789", 10), 0);
    char buf[8];
    memset(buf, 'X', sizeof buf);
    // The result is the full length, 10, although only 4 bytes are copied; the X in the fifth
    // place shows that nothing was written past the bound and no terminator was added.
    EXPECT_EQ(prop_fetch(db, 1, "ten", buf, 4, nullptr), 10);
    EXPECT_EQ(std::string(buf, 5), "0123X");
    // With no buffer the call serves as a size query.
    EXPECT_EQ(prop_fetch(db, 1, "ten", nullptr, 0, nullptr), 10);
    EXPECT_EQ(prop_fetch(db, 1, "eleven", buf, 4, nullptr), -1);
    EXPECT_EQ(prop_fetch(db, 2, "ten", buf, 4, nullptr), -1);
}

TEST_F(prop_fixture, listings_store_what_fits_and_count_everything) {
    ASSERT_EQ(store(1, "a", "x", 1), 0);
    ASSERT_EQ(store(1, "bc", "y", 1), 0);
    ASSERT_EQ(store(2, "a", "z", 1), 0);
    ASSERT_EQ(store(3, "a", "z", 1), 0);
    uint32_t ids[4] = {};
    // Three objects of 4 bytes each make 12, while the buffer is offered as 8 bytes. The two ids
    // stored are only checked to be nonzero, since their order depends on the hash chains.
    EXPECT_EQ(prop_list_objects(db, ids, 8), 12u);
    EXPECT_NE(ids[0], 0u);
    EXPECT_NE(ids[1], 0u);
    EXPECT_EQ(ids[2], 0u) << "only two fit";
    EXPECT_EQ(prop_list_objects(db, nullptr, 0), 12u);

    char names[16];
    memset(names, 'X', sizeof names);
    // The count is 3 for "bc" and 2 for "a", terminators included; the empty name that ends the
    // list is written but not counted.
    EXPECT_EQ(prop_list_names(db, 1, names, sizeof names), 5u);
    EXPECT_EQ(std::string(names, 7), std::string("bc\0a\0\0X", 7)) << "newest first, empty name last";
    memset(names, 'X', sizeof names);
    // In 4 bytes "bc" takes 3 and the ending empty name the last one. The name "a" is left out
    // whole rather than cut, and the count stays 5.
    EXPECT_EQ(prop_list_names(db, 1, names, 4), 5u);
    EXPECT_EQ(std::string(names, 5), std::string("bc\0\0X", 5));
    EXPECT_EQ(prop_list_names(db, 99, names, sizeof names), 0u);
}

TEST_F(prop_fixture, remove_one_or_all_and_the_object_goes_with_its_last) {
    ASSERT_EQ(store(5, "a", "1", 1), 0);
    ASSERT_EQ(store(5, "b", "2", 1), 0);
    ASSERT_EQ(store(5, "c", "3", 1), 0);
    ASSERT_EQ(store(6, "a", "1", 1), 0);
    EXPECT_EQ(prop_remove(db, 5, "b"), 1);
    EXPECT_EQ(prop_remove(db, 5, "b"), 0);
    EXPECT_EQ(prop_fetch(db, 5, "c", nullptr, 0, nullptr), 1);
    // A null name removes every property of the object and returns how many there were: "a" and
    // "c", as "b" went before.
    EXPECT_EQ(prop_remove(db, 5, nullptr), 2);
    EXPECT_EQ(prop_list_objects(db, nullptr, 0), 4u) << "object 5 is gone";
    EXPECT_EQ(prop_remove(db, 6, "a"), 1);
    EXPECT_EQ(prop_list_objects(db, nullptr, 0), 0u);
    // An object that does not exist gives 0, not an error.
    EXPECT_EQ(prop_remove(db, 42, nullptr), 0);
}

TEST_F(prop_fixture, duplicate_copies_values_and_keeps_references) {
    char shared[4] = "ref";
    ASSERT_EQ(store(1, "v", "value", 6), 0);
    ASSERT_EQ(store(1, "r", shared, 4, -2), 0);
    // Object 9 does not exist, and a missing source is an error here, unlike in prop_remove.
    EXPECT_EQ(prop_duplicate(db, 9, 2, 0), 22);
    ASSERT_EQ(prop_duplicate(db, 1, 2, 0), 0);
    char buf[8] = {};
    EXPECT_EQ(prop_fetch(db, 2, "v", buf, sizeof buf, nullptr), 6);
    EXPECT_STREQ(buf, "value");
    // The copy of a by-reference property points to the same caller's buffer, while the copied
    // value "v" gets an entry of its own.
    EXPECT_EQ(entry(2, "r")->pe_val, shared);
    EXPECT_NE(entry(2, "v"), entry(1, "v"));
    EXPECT_EQ(prop_duplicate(db, 1, 1, 0), 0) << "onto itself";
    EXPECT_EQ(prop_fetch(db, 1, "v", buf, sizeof buf, nullptr), 6);
}

TEST_F(prop_fixture, no_memory_is_reported_and_leaves_no_empty_object) {
    char small[4] = "abc";
    const size_t huge = 200u << 20;        // more than kmem_map ever holds
    // The buffer has only 4 bytes, so the allocation must fail before the value is read. The last
    // argument changes the error: 35 when the call may not wait, 12 when it may, because waiting
    // can never satisfy a request this large.
    EXPECT_EQ(prop_store(db, 0x77, "big", small, huge, 1, 0), 35);
    EXPECT_EQ(prop_store(db, 0x77, "big", small, huge, 1, 1), 12);
    EXPECT_EQ(prop_list_objects(db, nullptr, 0), 0u);
    ASSERT_EQ(store(0x77, "ok", small, 4), 0);
    EXPECT_EQ(prop_store(db, 0x77, "big", small, huge, 1, 0), 35);
    EXPECT_EQ(prop_fetch(db, 0x77, "ok", nullptr, 0, nullptr), 4) << "the object keeps its property";
}

TEST_F(prop_fixture, failed_duplicate_leaves_no_empty_destination) {
    // The source's one value needs a page run; the destination object's small item comes
    // from a bucket that has one free, so only the entry's allocation fails.
    static char big[20000] = "large";
    ASSERT_EQ(store(1, "big", big, sizeof big), 0);
    // Taking one item and giving it back leaves a free one in the bucket, so the destination
    // object needs no new page.
    free(malloc(sizeof(prop_object), M_PROP, 0), M_PROP);
    hosted::kmem_fail_after(0);
    EXPECT_EQ(prop_duplicate(db, 1, 2, 0), 35);
    // TearDown does not undo the failure setting, so it is cleared here, and the check above is an
    // EXPECT so that this line is always reached.
    hosted::kmem_fail_after(-1);
    EXPECT_EQ(prop_list_objects(db, nullptr, 0), 4u) << "only the source";
    EXPECT_EQ(prop_list_names(db, 2, nullptr, 0), 0u);
    EXPECT_EQ(prop_fetch(db, 1, "big", nullptr, 0, nullptr), 20000);
}

TEST_F(prop_fixture, object_made_while_a_waiting_store_slept_is_shared) {
    // A's store sleeps for the object's memory; meanwhile another store makes the object.
    // A must add its property to that object, not make a second one of the same id.
    hosted::fibers_reset();
    // The bucket's free list is emptied, so the next allocation of this size cannot be served from
    // it and must go on to where the armed sleep waits.
    kmem_bucket* kb = &kmem_buckets[kmem_bucket_index(sizeof(prop_object))];
    while (kb->kb_next) (void)malloc(sizeof(prop_object), M_PROP, 0);
    int chan, r = -1;
    hosted::kmem_sleep_on_next(&chan);
    auto a = hosted::fiber_spawn(10, [&] { r = prop_store(db, 5, "a", const_cast<char*>("A"), 2, 1, 1); });
    hosted::fibers_run();
    // Unless A really sleeps on this channel, the rest of the test would pass without the two
    // stores ever overlapping.
    ASSERT_EQ(hosted::fiber_channel(a), &chan);
    ASSERT_EQ(store(5, "b", "B", 2), 0);
    wakeup(&chan);
    ASSERT_TRUE(hosted::fibers_run_to_end());
    EXPECT_EQ(r, 0);
    // Four bytes is one id; a second object with id 5 would make it 8.
    EXPECT_EQ(prop_list_objects(db, nullptr, 0), 4u) << "one object";
    char names[8] = {};
    EXPECT_EQ(prop_list_names(db, 5, names, sizeof names), 4u);
    EXPECT_EQ(prop_fetch(db, 5, "a", nullptr, 0, nullptr), 2);
    EXPECT_EQ(prop_fetch(db, 5, "b", nullptr, 0, nullptr), 2);
}

TEST_F(prop_fixture, object_removed_while_a_waiting_store_slept) {
    // A replaces the object's only property by a larger one and sleeps for the new entry;
    // meanwhile the property is removed, and the object with it. A's value must still land
    // on a live object.
    hosted::fibers_reset();
    static char value[100] = "replacement";
    ASSERT_EQ(store(5, "n", "old", 4), 0);
    // The size only has to select the same bucket as the entry that prop_store will ask for;
    // draining another one would let A go on without sleeping.
    const uint32_t esize = sizeof(prop_entry) + sizeof value + 4;
    kmem_bucket* kb = &kmem_buckets[kmem_bucket_index(esize)];
    while (kb->kb_next) (void)malloc(esize, M_PROP, 0);
    int chan, r = -1;
    hosted::kmem_sleep_on_next(&chan);
    auto a = hosted::fiber_spawn(10, [&] { r = prop_store(db, 5, "n", value, sizeof value, 1, 1); });
    hosted::fibers_run();
    ASSERT_EQ(hosted::fiber_channel(a), &chan);
    ASSERT_EQ(prop_remove(db, 5, "n"), 1);
    // The object is gone while A still sleeps, so any pointer to it that A took before the sleep
    // is now dead.
    EXPECT_EQ(prop_list_objects(db, nullptr, 0), 0u);
    wakeup(&chan);
    ASSERT_TRUE(hosted::fibers_run_to_end());
    EXPECT_EQ(r, 0);
    EXPECT_EQ(prop_list_objects(db, nullptr, 0), 4u);
    char got[sizeof value] = {};
    EXPECT_EQ(prop_fetch(db, 5, "n", got, sizeof got, nullptr), int(sizeof value));
    EXPECT_STREQ(got, "replacement");
}

TEST_F(prop_fixture, seventh_object_in_one_chain_grows_the_table) {
    // Ids k << 13 for k < 8 share chain 0 of a 32-entry table.
    for (uint32_t k = 0; k < 6; ++k) ASSERT_EQ(store(k << 13, "n", &k, 4), 0);
    EXPECT_EQ(db->dt_hashsize, 32u);
    uint32_t k = 6;
    ASSERT_EQ(store(k << 13, "n", &k, 4), 0);
    // Six objects in one chain leave the table alone; the seventh makes it four times as large, 32
    // to 128.
    EXPECT_EQ(db->dt_hashsize, 128u);
    EXPECT_LE(db->dt_hashlongest, 6u) << "the record describes the new table";
    for (uint32_t i = 0; i < 7; ++i) {
        // The starting 99 is no stored value, so a fetch that writes nothing cannot pass for a
        // match.
        uint32_t v = 99;
        EXPECT_EQ(prop_fetch(db, i << 13, "n", &v, 4, nullptr), 4);
        EXPECT_EQ(v, i);
    }
    EXPECT_EQ(prop_list_objects(db, nullptr, 0), 28u);
}
TEST(prop_db, repeated_use_returns_its_memory) {
    if (kmem_map == nullptr) kmem_map_init();
    // One full life of a database: ids 0 to 7 shifted by 13 share a chain, so the table grows on
    // the way, and copied and by-reference properties, a duplicate and a removal are all included.
    // Forty objects are still present when propdb_free runs, so it has to release them itself.
    auto cycle = [] {
        prop_db* db = propdb_new("cycle");
        char v[40] = "value";
        for (uint32_t id = 0; id < 40; ++id) {
            ASSERT_EQ(prop_store(db, id << 13, "a", v, sizeof v, 1, 0), 0);
            ASSERT_EQ(prop_store(db, id << 13, "b", v, 4, -1, 0), 0);
        }
        ASSERT_EQ(prop_duplicate(db, 0, 1, 0), 0);
        EXPECT_EQ(prop_remove(db, 1 << 13, nullptr), 2);
        propdb_free(db);
    };
    // The first round lets the allocator take the pages it keeps for its buckets; only after it is
    // the page count a fair base for the 50 that follow.
    cycle();
    int pages = hosted::kmem_pages_outstanding();
    for (int i = 0; i < 50; ++i) cycle();
    EXPECT_EQ(hosted::kmem_pages_outstanding(), pages);
}
}  // namespace
