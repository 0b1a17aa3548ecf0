// Character lists: quote bits through every path in and out, wrapping, drained queues
// restarting at the buffer's start, and the implicit allocation of a queue never allocated.
#include "tests/host/support/hosted.h"
#include "tests/host/support/kmem.h"

#include "core/malloc.h"
#include "tty/clist.h"

namespace {

// Starts each test with a zeroed queue, which counts as never allocated. Tests call make() to
// choose the size and whether quote bits are kept, or leave the queue as it is to exercise the
// implicit allocation.
struct clist_fixture : ::testing::Test {
    clist q{};
    void SetUp() override {
        // The kernel map outlives a single test, so it is created by the first test that finds it
        // missing.
        if (kmem_map == nullptr) kmem_map_init();
        // The last test compares the console text exactly, so output left by earlier tests has to
        // go.
        hosted::console_clear();
    }
    void TearDown() override { clfree(&q); }
    void make(int size, bool quoted) { ASSERT_EQ(clalloc(&q, size, quoted), 0); }
    std::vector<int> drain() {
        std::vector<int> out;
        // getc returns an int because a character may carry CHAR_QUOTED above its 8 bits; -1 means
        // empty and cannot be taken for a stored byte.
        for (int c; (c = getc(&q)) != -1;) out.push_back(c);
        return out;
    }
};

TEST_F(clist_fixture, full_queue_refuses_and_b_to_q_reports_the_rest) {
    make(8, true);
    const uint8_t bytes[10] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j'};
    EXPECT_EQ(b_to_q(bytes, 4, &q), 0);
    // The return value counts bytes not stored: 8 slots less 4 in use leaves 4, and 10 - 4 = 6.
    // The drain below shows that the leading four went in.
    EXPECT_EQ(b_to_q(bytes, 10, &q), 6) << "room for 4 of 10";
    EXPECT_EQ(q.char_count, 8);
    EXPECT_EQ(putc('z', &q), -1);
    EXPECT_EQ(q.char_count, 8) << "a refused putc leaves the queue unchanged";
    // Zero bytes into a full queue leaves nothing over, so the answer is 0 and not a failure.
    EXPECT_EQ(b_to_q(bytes, 0, &q), 0);
    EXPECT_EQ(drain(), (std::vector<int>{'a', 'b', 'c', 'd', 'a', 'b', 'c', 'd'}));
}

TEST_F(clist_fixture, quote_bits_survive_getc_and_unputc_but_not_q_to_b) {
    make(16, true);
    ASSERT_EQ(putc('x' | CHAR_QUOTED, &q), 0);
    ASSERT_EQ(putc('y', &q), 0);
    ASSERT_EQ(putc('z' | CHAR_QUOTED, &q), 0);
    // unputc takes from the tail, so it returns the z put last, while getc below goes on from the
    // head with x.
    EXPECT_EQ(unputc(&q), 'z' | CHAR_QUOTED);
    EXPECT_EQ(getc(&q), 'x' | CHAR_QUOTED);
    EXPECT_EQ(getc(&q), 'y');
    // A quoted byte stored again at the same slot by b_to_q loses its bit.
    ASSERT_EQ(putc(1 | CHAR_QUOTED, &q), 0);
    uint8_t buf[4];
    EXPECT_EQ(q_to_b(&q, buf, 4), 1);
    EXPECT_EQ(buf[0], 1) << "q_to_b gives the bare byte";
    const uint8_t plain[3] = {5, 6, 7};
    // The queue was drained just before, so it restarts at slot 0, where the quoted 1 was stored.
    // The 5 lands on that slot and would come back quoted if the old bit survived.
    ASSERT_EQ(b_to_q(plain, 3, &q), 0);
    EXPECT_EQ(drain(), (std::vector<int>{5, 6, 7})) << "b_to_q clears stale quote bits";
}

TEST_F(clist_fixture, b_to_q_clears_quote_bits_across_bitmap_bytes) {
    make(40, true);
    // Every slot gets its quote bit set, so a bit that the later b_to_q misses shows up as 'k'
    // with CHAR_QUOTED. The 37 bytes cover 4 * 8 + 5 bits of the bitmap.
    for (int i = 0; i < 40; ++i) ASSERT_EQ(putc(i | CHAR_QUOTED, &q), 0);
    clist_drop(&q, 40);
    std::vector<uint8_t> bytes(37, 'k');
    // Starts at slot 0 (drained queue), crosses several whole bitmap bytes and ends mid-byte.
    ASSERT_EQ(b_to_q(bytes.data(), 37, &q), 0);
    for (int c : drain()) EXPECT_EQ(c, 'k');
}

TEST_F(clist_fixture, drained_queues_restart_at_the_buffer_start) {
    struct drain_case { const char* name; void (*drain)(clist*); };
    const drain_case cases[] = {
        {"getc", [](clist* q) { while (getc(q) != -1) {} }},
        {"q_to_b", [](clist* q) { uint8_t b[8]; (void)q_to_b(q, b, 8); }},
        {"clist_drop all", [](clist* q) { clist_drop(q, q->char_count); }},
        {"clist_drop in pieces", [](clist* q) { clist_drop(q, 1); clist_drop(q, 5); }},
        {"unputc", [](clist* q) { while (unputc(q) != -1) {} }},
    };
    for (const auto& c : cases) {
        // On the first pass the queue was never allocated, so clfree has to accept a zeroed one.
        // Later passes free the buffer of the case before.
        clfree(&q);
        make(8, false);
        const uint8_t bytes[3] = {1, 2, 3};
        ASSERT_EQ(b_to_q(bytes, 3, &q), 0);
        c.drain(&q);
        EXPECT_EQ(q.char_count, 0) << c.name;
        // A null head is how an empty queue is told apart from a full one, where head and tail
        // could meet. The next putc must then set head again, and to ring_start, not to where
        // draining ended.
        EXPECT_EQ(q.head, nullptr) << c.name;
        ASSERT_EQ(putc(9, &q), 0);
        EXPECT_EQ(q.head, q.ring_start) << c.name;
    }
}

TEST_F(clist_fixture, wrapping_queue_runs_and_walks) {
    make(8, true);
    const uint8_t bytes[6] = {'a', 'b', 'c', 'd', 'e', 'f'};
    ASSERT_EQ(b_to_q(bytes, 6, &q), 0);
    clist_drop(&q, 5);                       // head at slot 5
    const uint8_t more[5] = {'g', 'h', 'i', 'j', 'k'};
    ASSERT_EQ(b_to_q(more, 5, &q), 0);       // f g h at 5-7, i j k at 0-2
    EXPECT_EQ(clist_run_length(&q, 0), 3) << "only up to the buffer's end";
    // No stored byte has the top bit, so the mask stops nothing and the buffer's end still limits
    // the run to slots 5, 6 and 7.
    EXPECT_EQ(clist_run_length(&q, 0x80), 3);
    std::string walked;
    int c;
    // The walk passes a position in and gets the next one back, null after the tail, with the
    // character delivered through c. It has to follow the wrap from slot 7 to slot 0.
    for (uint8_t* p = clist_first_char(&q, &c); p != nullptr; p = clist_next_char(&q, p, &c))
        walked += static_cast<char>(c);
    EXPECT_EQ(walked, "fghijk");
    EXPECT_EQ(q.char_count, 6) << "a walk consumes nothing";
    uint8_t out[8];
    EXPECT_EQ(q_to_b(&q, out, 8), 6);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 6), "fghijk");
    clist other{};
    ASSERT_EQ(clalloc(&other, 8, true), 0);
    ASSERT_EQ(putc('x' | CHAR_QUOTED, &q), 0);
    ASSERT_EQ(putc('y', &q), 0);
    ASSERT_EQ(putc('w', &other), 0);
    // Moves the characters behind the w already in other and leaves q empty. The quote bit of x
    // has to travel along, so a plain byte copy would not do.
    clist_append_all(&q, &other);
    EXPECT_EQ(q.char_count, 0);
    EXPECT_EQ(getc(&other), 'w');
    EXPECT_EQ(getc(&other), 'x' | CHAR_QUOTED);
    EXPECT_EQ(getc(&other), 'y');
    // TearDown frees just q, so a queue local to a test is freed by hand.
    clfree(&other);
}

TEST_F(clist_fixture, run_length_with_a_mask_stops_at_the_first_match) {
    make(16, false);
    const uint8_t bytes[5] = {'a', 'b', '\n', 'c', 'd'};
    ASSERT_EQ(b_to_q(bytes, 5, &q), 0);
    // 'a' is 0x61 and 'b' is 0x62, neither with bit 0x08; '\n' is 0x0a and has it, so the run ends
    // after 2.
    EXPECT_EQ(clist_run_length(&q, 0x08), 2) << "the newline is the first with bit 3";
    EXPECT_EQ(clist_run_length(&q, 0x80), 5) << "no byte has the top bit";
    EXPECT_EQ(clist_run_length(&q, 0x60), 0) << "'a' shares 0x60";
}

TEST_F(clist_fixture, never_allocated_queue_allocates_on_first_put) {
    // No make() came before this, so putc meets a zeroed queue. It must allocate, report that on
    // the console and still store the character.
    EXPECT_EQ(putc('q' | CHAR_QUOTED, &q), 0);
    EXPECT_EQ(hosted::console_text(), "putc: required clalloc\n");
    EXPECT_EQ(q.capacity, 1024);
    EXPECT_EQ(getc(&q), 'q' | CHAR_QUOTED) << "the implicit queue has quote bits";
    clist r{};
    const uint8_t b[2] = {1, 2};
    EXPECT_EQ(b_to_q(b, 2, &r), 0);
    // The console was not cleared in between, so the text holds both messages, each naming the
    // function that had to allocate.
    EXPECT_EQ(hosted::console_text(), "putc: required clalloc\nb_to_q: required clalloc\n");
    clfree(&r);
}

}  // namespace
