// The packet filter machine: the validator's refusals, loads over flat buffers and mbuf
// chains at their bounds, arithmetic and jumps, and scratch memory that starts empty.
#include "tests/host/support/hosted.h"

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <sys/wait.h>

#include "net/bpf_filter.h"
#include "net/mbuf.h"

namespace {
// Builds small filter programs, checks which of them the validator admits, and compares what the
// interpreter returns with known answers. Hand-written programs come first, then programs read
// from a generated corpus, then random ones run over the same bytes in two layouts. The layout is
// chosen by the interpreter's last argument: a non-zero buffer length means flat bytes, and 0
// means that the packet pointer is really an mbuf chain. The helper here takes k before the two
// jump offsets, unlike the instruction struct, so that plain instructions can leave the jumps out.
bpf_insn I(uint16_t code, uint32_t k = 0, uint8_t jt = 0, uint8_t jf = 0) { return {code, jt, jf, k}; }
constexpr uint16_t LD_H_ABS = BPF_LD | BPF_H | BPF_ABS, LD_W_ABS = BPF_LD | BPF_W | BPF_ABS,
                   RET_A = BPF_RET | BPF_A, RET_K = BPF_RET | BPF_K;

// The packet size is passed as both wire length and buffer length, so the packet must not be
// empty: a buffer length of 0 would have its bytes read as an mbuf. A program that fails
// validation is recorded as a failure but still runs, since a fatal assertion cannot be used in a
// function that returns a value.
uint32_t run(const std::vector<bpf_insn>& prog, const std::vector<uint8_t>& pkt) {
    EXPECT_EQ(bpf_validate(prog.data(), static_cast<int>(prog.size())), 1);
    return bpf_filter(prog.data(), pkt.data(), static_cast<uint32_t>(pkt.size()), static_cast<uint32_t>(pkt.size()));
}
}  // namespace

TEST(bpf_filter, validator_refusals) {
    struct prog_case { const char* what; std::vector<bpf_insn> prog; int ok; };
    // Jump offsets count from the next instruction. In a two-instruction program an offset of 1
    // from index 0 lands on 0 + 1 + 1 = 2, just past the end, while 0 lands on the return. An
    // offset of 0xffffffff would wrap in 32 bits to 0, the jump itself, and loop for ever. Scratch
    // memory has 16 words, so 15 is the last valid index.
    const prog_case cases[] = {
        {"return 96", {I(RET_K, 96)}, 1},
        {"empty", {}, 0},
        {"ends in arithmetic", {I(BPF_ALU | BPF_ADD | BPF_K, 1)}, 0},
        {"jump past the end", {I(BPF_JMP | BPF_JA, 1), I(RET_K)}, 0},
        {"negative jump", {I(BPF_JMP | BPF_JA, 0xffffffff), I(RET_K)}, 0},
        {"conditional past the end", {I(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 1), I(RET_K)}, 0},
        {"conditional to the last", {I(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 0), I(RET_K)}, 1},
        {"store to M[16]", {I(BPF_ST, 16), I(RET_K)}, 0},
        {"load from M[16]", {I(BPF_LDX | BPF_MEM, 16), I(RET_K)}, 0},
        {"store to M[15]", {I(BPF_ST, 15), I(RET_K)}, 1},
        {"divide by constant 0", {I(BPF_ALU | BPF_DIV | BPF_K, 0), I(RET_K)}, 0},
    };
    // The empty program may come with a null pointer, so its length has to be refused before an
    // instruction is read.
    for (const prog_case& c : cases)
        EXPECT_EQ(bpf_validate(c.prog.data(), static_cast<int>(c.prog.size())), c.ok) << c.what;
    // With no program the result is the largest 32-bit number, which as a capture length means the
    // whole packet.
    EXPECT_EQ(bpf_filter(nullptr, nullptr, 60, 60), 0xffffffffu) << "no program accepts all";
}

TEST(bpf_filter, flat_loads_arithmetic_and_jumps) {
    std::vector<uint8_t> eth(14, 0);
    eth[12] = 0x08;
    eth[13] = 0x06;
    EXPECT_EQ(run({I(LD_H_ABS, 12), I(RET_A)}, eth), 0x0806u) << "the Ethernet type";
    // A half word at 13 needs bytes 13 and 14, but the last byte is 13. The 0 is the program's
    // verdict: a load out of bounds ends the run and rejects the packet.
    EXPECT_EQ(run({I(LD_H_ABS, 13), I(RET_A)}, eth), 0u) << "a half word past the end";
    // 0xfffffffe + 4 wraps to 2 in 32 bits, so a bounds check that simply added offset and size
    // would let this through.
    EXPECT_EQ(run({I(LD_W_ABS, 0xfffffffe), I(RET_A)}, eth), 0u) << "an offset that would wrap";
    // "ARP?": accept 64 bytes, else reject.
    std::vector<bpf_insn> arp = {I(LD_H_ABS, 12), I(BPF_JMP | BPF_JEQ | BPF_K, 0x0806, 0, 1), I(RET_K, 64), I(RET_K, 0)};
    EXPECT_EQ(run(arp, eth), 64u);
    // The type is now 0x0800, so the comparison fails and the false branch skips one instruction
    // to reach the return of 0.
    eth[13] = 0x00;
    EXPECT_EQ(run(arp, eth), 0u);
    // X from the IP header length, then an indexed load.
    std::vector<uint8_t> ip(40, 0);
    // The low four bits of 0x45 are 5, and the header-length load multiplies them by 4, so X
    // becomes 20. The indexed load then reads byte 20 + 0, which is 0xab.
    ip[0] = 0x45;
    ip[20] = 0xab;
    EXPECT_EQ(run({I(BPF_LDX | BPF_B | BPF_MSH, 0), I(BPF_LD | BPF_B | BPF_IND, 0), I(RET_A)}, ip), 0xabu);
    struct alu_case { std::vector<bpf_insn> prog; uint32_t want; };
    // A shift by 33 acts as a shift by 1, giving 2. A zero divisor in X is known only at run time,
    // so it passes the validator and ends the program with 0. Negating 7 gives 2^32 - 7, and the
    // length load sees the 40-byte packet.
    const alu_case alu[] = {
        {{I(BPF_LD | BPF_IMM, 1), I(BPF_ALU | BPF_LSH | BPF_K, 33), I(RET_A)}, 2},    // shift mod 32
        {{I(BPF_LD | BPF_IMM, 7), I(BPF_LDX | BPF_IMM, 0), I(BPF_ALU | BPF_DIV | BPF_X), I(RET_A)}, 0},
        {{I(BPF_LD | BPF_IMM, 7), I(BPF_ALU | BPF_NEG), I(RET_A)}, 0xfffffff9u},
        {{I(BPF_LD | BPF_IMM, 9), I(BPF_MISC | BPF_TAX), I(BPF_ALU | BPF_MUL | BPF_X), I(RET_A)}, 81},
        {{I(BPF_LD | BPF_W | BPF_LEN), I(RET_A)}, 40},
        // Scratch memory never stored reads as zero.
        {{I(BPF_LD | BPF_MEM, 5), I(RET_A)}, 0},
    };
    for (const alu_case& c : alu) EXPECT_EQ(run(c.prog, ip), c.want);
}

TEST(bpf_filter, chain_loads_span_two_mbufs) {
    uint8_t a[12], b[8];
    for (int i = 0; i < 12; ++i) a[i] = static_cast<uint8_t>(i);
    for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(0x80 + i);
    mbuf m2{};
    m2.m_data = reinterpret_cast<char*>(b);
    m2.m_len = 8;
    mbuf m1{};
    m1.m_data = reinterpret_cast<char*>(a);
    m1.m_len = 12;
    m1.m_next = &m2;
    // The interpreter takes a byte pointer in either layout; only the 0 passed as buffer length
    // below makes it treat this one as an mbuf.
    auto* chain = reinterpret_cast<const uint8_t*>(&m1);
    std::vector<bpf_insn> word10 = {I(LD_W_ABS, 10), I(RET_A)};
    // Packet bytes 10 and 11 are the last two of a, and bytes 12 and 13 are the first two of b.
    // They are joined in network order.
    EXPECT_EQ(bpf_filter(word10.data(), chain, 20, 0), 0x0a0b8081u) << "two bytes from each mbuf";
    std::vector<bpf_insn> word17 = {I(LD_W_ABS, 17), I(RET_A)};
    // Bytes 17 to 20 are needed, but the two mbufs hold 12 + 8 = 20 bytes, so the last one is 19.
    EXPECT_EQ(bpf_filter(word17.data(), chain, 20, 0), 0u) << "runs past the chain";
    std::vector<bpf_insn> byte19 = {I(BPF_LD | BPF_B | BPF_ABS, 19), I(RET_A)};
    EXPECT_EQ(bpf_filter(byte19.data(), chain, 20, 0), 0x87u);
    // The program would return 5 if the load succeeded, so the 0 below can only come from the
    // failed load and not from a byte that happened to be zero.
    std::vector<bpf_insn> byte20 = {I(BPF_LD | BPF_B | BPF_ABS, 20), I(RET_K, 5)};
    EXPECT_EQ(bpf_filter(byte20.data(), chain, 20, 0), 0u);
    int err = 0;
    // The half word straddles the boundary: byte 11 is 0x0b in the first mbuf, byte 12 is 0x80 in
    // the second.
    EXPECT_EQ(bpf_m_xhalf(&m1, 11, &err), 0x0b80u);
    EXPECT_EQ(err, 0);
}

// The differential test: tcpdump compiles about thirty capture filters into programs, each
// program runs here over a corpus of packets made with scapy, and every verdict must be the
// one tshark's display filter of the same condition gives. Without those tools the test is
// skipped on a developer's machine and fails in CI, which installs them.
namespace {
struct differential_case {
    std::string expr;
    std::vector<bpf_insn> prog;
    // The numbers must be in ascending order, because the list is compared element by element with
    // one built in packet order.
    std::vector<int> accept;               // packet numbers, 1-based
};
// Two digits make one byte, and an odd digit at the end is ignored.
std::vector<uint8_t> from_hex(const std::string& h) {
    std::vector<uint8_t> b;
    for (size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return b;
}
}  // namespace

TEST(bpf_filter, programs_compiled_by_tcpdump_judge_packets_as_tshark_does) {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char dir[] = "/tmp/bpf_corpus.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string cmd = std::string("/usr/bin/python3 ") + MIRAST_BPF_CORPUS + " " + dir + " 2>&1";
    // This is a wait status and not an exit code, so it is taken apart with WIFEXITED and
    // WEXITSTATUS further down.
    const int status = system(cmd.c_str());
    const std::string cases_path = std::string(dir) + "/cases.txt";
    std::ifstream in(cases_path);
    std::vector<std::vector<uint8_t>> packets;
    std::vector<differential_case> cases;
    // PACKET lines add to the corpus, and an EXPR line opens a new case. The PROG and ACCEPT lines
    // fill in the latest case, so they must come after its EXPR line.
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("PACKET ", 0) == 0) {
            packets.push_back(from_hex(line.substr(7)));
        } else if (line.rfind("EXPR ", 0) == 0) {
            cases.push_back({line.substr(5), {}, {}});
        } else if (line.rfind("PROG ", 0) == 0) {
            const int n = std::stoi(line.substr(5));
            for (int i = 0; i < n && std::getline(in, line); ++i) {
                std::istringstream s(line);
                // The small fields are read as unsigned because extracting into a uint8_t would
                // take a single character instead of a number.
                unsigned code, jt, jf;
                uint32_t k;
                s >> code >> jt >> jf >> k;
                cases.back().prog.push_back(I(static_cast<uint16_t>(code), k, static_cast<uint8_t>(jt), static_cast<uint8_t>(jf)));
            }
        } else if (line.rfind("ACCEPT", 0) == 0) {
            // A filter that accepts no packet gives an empty list, which is a valid expectation.
            std::istringstream s(line.substr(6));
            for (int n; s >> n;) cases.back().accept.push_back(n);
        }
    }
    (void)system((std::string("rm -rf ") + dir).c_str());
    // The corpus is read and its directory removed before these checks, because skipping or
    // failing returns from the test at once. Exit code 77 is the script's sign that a tool is
    // absent.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) {
        if (getenv("CI") != nullptr) FAIL() << "CI must have python3-scapy, tcpdump and tshark";
        GTEST_SKIP() << "no python3-scapy, tcpdump or tshark";
    }
    ASSERT_EQ(status, 0) << "the corpus script failed";
    // These minimums keep a truncated or empty corpus from passing with little or nothing
    // compared.
    ASSERT_GE(packets.size(), 30u);
    ASSERT_GE(cases.size(), 30u);
    for (const differential_case& c : cases) {
        ASSERT_FALSE(c.prog.empty()) << c.expr;
        ASSERT_EQ(bpf_validate(c.prog.data(), static_cast<int>(c.prog.size())), 1) << c.expr;
        std::vector<int> accepted;
        for (size_t i = 0; i < packets.size(); ++i) {
            const std::vector<uint8_t>& p = packets[i];
            const uint32_t len = static_cast<uint32_t>(p.size());
            // Any non-zero result counts as accepted, since a filter returns the number of bytes
            // to capture. Packet numbers start at 1, hence i + 1.
            if (bpf_filter(c.prog.data(), p.data(), len, len) != 0) accepted.push_back(static_cast<int>(i + 1));
        }
        EXPECT_EQ(accepted, c.accept) << "filter \"" << c.expr << "\"";
    }
}

// Hostile programs: random instruction streams (biased towards real opcodes, jumps and
// offsets at the edges) that pass the check must end, and must judge a packet the same
// whether it lies in a flat buffer of exactly its length or in a chain of mbufs of four
// bytes or more (so that no load spans three), and never read outside either.
namespace {
// A xorshift generator: the state must not be 0, as it would then stay 0 for ever. The argument of
// below must not be 0 either, because it is a divisor.
struct fuzz_rng {
    uint64_t s;
    uint32_t next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return static_cast<uint32_t>(s >> 16);
    }
    uint32_t below(uint32_t n) { return next() % n; }
};
}  // namespace

TEST(bpf_filter, validated_random_programs_agree_on_flat_and_chained_packets) {
    static constexpr uint16_t codes[] = {
        BPF_LD | BPF_W | BPF_ABS, BPF_LD | BPF_H | BPF_ABS, BPF_LD | BPF_B | BPF_ABS,
        BPF_LD | BPF_W | BPF_IND, BPF_LD | BPF_H | BPF_IND, BPF_LD | BPF_B | BPF_IND,
        BPF_LD | BPF_W | BPF_LEN, BPF_LDX | BPF_W | BPF_LEN, BPF_LDX | BPF_B | BPF_MSH,
        BPF_LD | BPF_IMM, BPF_LDX | BPF_IMM, BPF_LD | BPF_MEM, BPF_LDX | BPF_MEM, BPF_ST, BPF_STX,
        BPF_JMP | BPF_JA, BPF_JMP | BPF_JGT | BPF_K, BPF_JMP | BPF_JEQ | BPF_X, BPF_JMP | BPF_JSET | BPF_K,
        BPF_ALU | BPF_ADD | BPF_X, BPF_ALU | BPF_SUB | BPF_K, BPF_ALU | BPF_MUL | BPF_K,
        BPF_ALU | BPF_DIV | BPF_X, BPF_ALU | BPF_DIV | BPF_K, BPF_ALU | BPF_LSH | BPF_K,
        BPF_ALU | BPF_RSH | BPF_X, BPF_ALU | BPF_NEG, BPF_MISC | BPF_TAX, BPF_MISC | BPF_TXA,
        BPF_RET | BPF_A, BPF_RET | BPF_K,
    };
    // The fixed seed gives the same programs and packets on every run, so the round number in a
    // failure message is enough to find the case again.
    fuzz_rng r{0x2545f4914f6cdd1dull};
    int accepted = 0;
    for (int round = 0; round < 20000; ++round) {
        const int len = 1 + static_cast<int>(r.below(12));
        std::vector<bpf_insn> prog(static_cast<size_t>(len));
        for (bpf_insn& in : prog) {
            // About one opcode in eight is arbitrary 16-bit noise and the rest come from the
            // table. Its entries are two bytes wide, so sizeof codes / 2 is their number.
            in.code = r.below(8) == 0 ? static_cast<uint16_t>(r.next()) : codes[r.below(sizeof codes / 2)];
            static constexpr uint32_t ks[] = {0, 1, 2, 3, 4, 12, 14, 15, 16, 0x7fffffff, 0xfffffffc, 0xffffffff};
            in.k = r.below(2) ? ks[r.below(12)] : r.below(80);
            // Programs have at most 12 instructions, so most offsets are kept between 0 and 3;
            // larger ones would nearly always be refused.
            in.jt = static_cast<uint8_t>(r.below(4) == 0 ? r.next() : r.below(4));
            in.jf = static_cast<uint8_t>(r.below(4) == 0 ? r.next() : r.below(4));
        }
        // A valid program must end in a return. About half of the programs are given one, or far
        // fewer would reach the interpreter.
        if (r.below(2)) prog.back() = I(r.below(2) ? RET_A : RET_K, r.next());
        if (bpf_validate(prog.data(), len) != 1) continue;
        ++accepted;
        const size_t n = r.below(64);
        std::vector<uint8_t> bytes(n);
        for (uint8_t& b : bytes) b = static_cast<uint8_t>(r.next());
        // An exact heap copy, so that a read past the end is seen by the sanitizer.
        std::unique_ptr<uint8_t[]> flat(new uint8_t[n == 0 ? 1 : n]);
        memcpy(flat.get(), bytes.data(), n);
        // An empty packet still has one byte of storage and is passed with a buffer length of 1,
        // which keeps it in the flat layout. Its result is not compared; the run only has to end.
        const uint32_t want = bpf_filter(prog.data(), flat.get(), static_cast<uint32_t>(n),
                                         n == 0 ? 1 : static_cast<uint32_t>(n));
        if (n == 0) continue;              // a zero buffer length means a chain
        std::vector<std::unique_ptr<uint8_t[]>> pieces;
        std::vector<mbuf> ms;
        ms.reserve(n);
        for (size_t at = 0; at < n;) {
            size_t piece = std::min(n - at, static_cast<size_t>(4 + r.below(12)));
            // A remainder under four bytes is joined to the current piece: with 17 bytes left and
            // a piece of 15, all 17 go into one mbuf. A four-byte load therefore touches two mbufs
            // at most. Packets shorter than four bytes form a single mbuf.
            if (n - at - piece < 4) piece = n - at;
            pieces.emplace_back(new uint8_t[piece]);
            memcpy(pieces.back().get(), bytes.data() + at, piece);
            mbuf m{};
            m.m_data = reinterpret_cast<char*>(pieces.back().get());
            m.m_len = static_cast<int>(piece);
            ms.push_back(m);
            at += piece;
        }
        // The links are made once all mbufs are in their final places in the vector; the last one
        // keeps its null link and ends the chain.
        for (size_t i = 0; i + 1 < ms.size(); ++i) ms[i].m_next = &ms[i + 1];
        EXPECT_EQ(bpf_filter(prog.data(), reinterpret_cast<const uint8_t*>(&ms[0]), static_cast<uint32_t>(n), 0), want)
            << "round " << round;
    }
    // Without this floor the test could pass with nearly every program refused and hardly anything
    // compared.
    EXPECT_GT(accepted, 100);
}
