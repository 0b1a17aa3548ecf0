// The packet capture device over a test interface: records and their alignment, buffer
// rotation and drops, immediate mode, read timeouts and sizes, buffer-size limits, filters,
// and frames written out through the interface with their link header taken off.
#include "tests/host/net/if_fixture.h"

#include <memory>
#include <vector>

#include "core/kern_clock.h"
#include "core/uio.h"
#include "net/bpf.h"
#include "net/bpf_filter.h"
#include "net/mbuf.h"

using namespace nettest;

namespace {
constexpr dev_t DEV0 = 0x1700;             // major 23, minor 0
constexpr uint32_t UBASE = 0x40000;

struct out_frame {
    std::vector<uint8_t> data;
    sockaddr dst;
};
std::vector<out_frame> written;
int record_output(ifnet*, mbuf* m, sockaddr* dst, rtentry*) {
    out_frame f;
    for (mbuf* n = m; n != nullptr; n = n->m_next) f.data.insert(f.data.end(), n->m_data, n->m_data + n->m_len);
    f.dst = *dst;
    written.push_back(f);
    m_freem(m);
    return 0;
}

class bpf_device : public if_fixture {
protected:
    void SetUp() override {
        if_fixture::SetUp();
        bpf_pseudo_attach(8);
        hosted::user_memory_reset(UBASE, 0x1000);
        written.clear();
        ex = make_if("ex0");
        ex->ifp.if_output = record_output;
        ex->ifp.if_data.ifi_mtu = 1500;
        bpfattach(&ex->ifp, DLT_EN10MB, 14);
        ASSERT_EQ(bpfopen(DEV0, 0, 0, curproc), 0);
    }
    void TearDown() override {
        (void)bpfclose(DEV0, 0, 0, curproc);
        bpfdetach(&ex->ifp);
        if_fixture::TearDown();
    }
    int ioctl(uint32_t cmd, void* data) { return bpfioctl(DEV0, cmd, data, 0, curproc); }
    int attach() {
        ifreq ifr{};
        strlcpy(ifr.ifr_name, "ex0", sizeof ifr.ifr_name);
        return ioctl(BIOCSETIF, &ifr);
    }
    // A packet of n bytes as one mbuf handed to the tap.
    void tap(uint32_t n, uint8_t fill = 0x11) {
        std::vector<uint8_t> bytes(n, fill);
        mbuf m{};
        m.m_data = reinterpret_cast<char*>(bytes.data());
        m.m_len = static_cast<int32_t>(n);
        ASSERT_NE(ex->ifp.if_bpf, nullptr) << "a listener makes the word non-null";
        bpf_mtap(ex->ifp.if_bpf, &m);
    }
    int read(std::vector<uint8_t>* out, uint32_t len) {
        out->assign(len, 0);
        iovec iov{out->data(), len};
        uio u{&iov, 1, 0, len, UIO_SYSSPACE, UIO_READ, curproc};
        int e = bpfread(DEV0, &u, 0);
        out->resize(len - u.uio_resid);
        return e;
    }
    uint32_t u32(const std::vector<uint8_t>& b, size_t off) {
        uint32_t v;
        memcpy(&v, b.data() + off, 4);
        return v;
    }
    fake_if* ex = nullptr;
};
}  // namespace

TEST_F(bpf_device, records_rotation_and_drops) {
    uint32_t size = 256;
    ASSERT_EQ(ioctl(BIOCSBLEN, &size), 0);
    ASSERT_EQ(attach(), 0);
    uint32_t again = 1024;
    EXPECT_EQ(ioctl(BIOCSBLEN, &again), EINVAL) << "the size is fixed once attached";
    // Snapshot length 68 by filter.
    bpf_insn prog[] = {{BPF_RET | BPF_K, 0, 0, 68}};
    memcpy(hosted::user_memory_ptr(UBASE, sizeof prog), prog, sizeof prog);
    bpf_program_args fp{1, reinterpret_cast<bpf_insn*>(static_cast<uintptr_t>(UBASE))};
    ASSERT_EQ(ioctl(BIOCSETF, &fp), 0);
    tap(100);
    tap(100);
    int imm = 1;
    ASSERT_EQ(ioctl(BIOCIMMEDIATE, &imm), 0);
    std::vector<uint8_t> buf;
    EXPECT_EQ(read(&buf, 255), EINVAL) << "a read must ask for the whole buffer";
    ASSERT_EQ(read(&buf, 256), 0);
    ASSERT_EQ(buf.size(), 88u + 86u);
    EXPECT_EQ(u32(buf, 8), 68u) << "captured";
    EXPECT_EQ(u32(buf, 12), 100u) << "on the wire";
    EXPECT_EQ(buf[16] | buf[17] << 8, 18) << "Ethernet header length";
    EXPECT_EQ(u32(buf, 88 + 8), 68u) << "the next record at the next multiple of 4";
    EXPECT_EQ(read(&buf, 256), EWOULDBLOCK) << "immediate and empty";

    // Three records fill the store; the fourth rotates; with the hold buffer not read back
    // the next rotation has no free buffer, and the packets are dropped and counted.
    for (int i = 0; i < 9; ++i) tap(100);
    uint32_t stats[2];
    ASSERT_EQ(ioctl(BIOCGSTATS, stats), 0);
    EXPECT_EQ(stats[0], 11u);
    EXPECT_GT(stats[1], 0u);
}

TEST_F(bpf_device, sizes_and_timeouts) {
    struct blen_case { uint32_t ask, got; };
    for (blen_case c : {blen_case{10, 32}, blen_case{100000, 32768}, blen_case{4096, 4096}}) {
        uint32_t v = c.ask;
        ASSERT_EQ(ioctl(BIOCSBLEN, &v), 0);
        EXPECT_EQ(v, c.got);
    }
    int saved_hz = hz, saved_tick = tick;
    hz = 100;
    tick = 10000;
    timeval tv{1, 500000};
    ASSERT_EQ(ioctl(BIOCSRTIMEOUT, &tv), 0);
    timeval back{};
    ASSERT_EQ(ioctl(BIOCGRTIMEOUT, &back), 0);
    EXPECT_EQ(back.tv_sec, 1);
    EXPECT_EQ(back.tv_usec, 500000);
    tv = {0, 1};
    ASSERT_EQ(ioctl(BIOCSRTIMEOUT, &tv), 0);
    ASSERT_EQ(ioctl(BIOCGRTIMEOUT, &back), 0);
    EXPECT_EQ(back.tv_usec, 10000) << "a non-zero timeout is at least one tick";
    hz = saved_hz;
    tick = saved_tick;
    ifreq bad{};
    strlcpy(bad.ifr_name, "zz9", sizeof bad.ifr_name);
    EXPECT_EQ(ioctl(BIOCSETIF, &bad), ENXIO);
    if_flags_clear(&ex->ifp, IFF_UP);
    EXPECT_EQ(attach(), ENETDOWN);
    if_flags_set(&ex->ifp, IFF_UP);
}

TEST_F(bpf_device, written_frames_lose_their_link_header) {
    ASSERT_EQ(attach(), 0);
    std::vector<uint8_t> frame(15);
    for (int i = 0; i < 15; ++i) frame[i] = static_cast<uint8_t>(i);
    iovec iov{frame.data(), 15};
    uio u{&iov, 1, 0, 15, UIO_SYSSPACE, UIO_WRITE, curproc};
    ASSERT_EQ(bpfwrite(DEV0, &u, 0), 0);
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].data, std::vector<uint8_t>{14}) << "a 1-byte packet";
    EXPECT_EQ(written[0].dst.sa_family, AF_UNSPEC);
    EXPECT_EQ(memcmp(written[0].dst.sa_data, frame.data(), 14), 0) << "the header is the destination";
    std::vector<uint8_t> small(10);
    iovec iov2{small.data(), 10};
    uio u2{&iov2, 1, 0, 10, UIO_SYSSPACE, UIO_WRITE, curproc};
    EXPECT_EQ(bpfwrite(DEV0, &u2, 0), EMSGSIZE) << "shorter than the link header";
}

// An empty flat packet (a runt a driver taps as it is) must not reach the filter: a buffer
// length of 0 means a chain there, and the program's load would read the bytes as an mbuf.
TEST_F(bpf_device, an_empty_flat_packet_is_not_read_as_a_chain) {
    ASSERT_EQ(attach(), 0);
    bpf_insn prog[] = {{BPF_LD | BPF_B | BPF_ABS, 0, 0, 0}, {BPF_RET | BPF_K, 0, 0, 0xffff}};
    memcpy(hosted::user_memory_ptr(UBASE, sizeof prog), prog, sizeof prog);
    bpf_program_args fp{2, reinterpret_cast<bpf_insn*>(static_cast<uintptr_t>(UBASE))};
    ASSERT_EQ(ioctl(BIOCSETF, &fp), 0);
    int imm = 1;
    ASSERT_EQ(ioctl(BIOCIMMEDIATE, &imm), 0);
    // One byte of storage, taken for an mbuf of 256 bytes by the fault (the sanitizer build
    // shows the read); the byte makes a 1-byte packet that is captured.
    auto byte = std::make_unique<uint8_t[]>(1);
    byte[0] = 0x5a;
    bpf_tap(ex->ifp.if_bpf, byte.get(), 0);
    bpf_tap(ex->ifp.if_bpf, byte.get(), 1);
    std::vector<uint8_t> buf;
    ASSERT_EQ(read(&buf, bpf_bufsize), 0);
    ASSERT_EQ(buf.size(), 18u + 1u) << "one record: its header and the byte";
    EXPECT_EQ(u32(buf, 12), 1u) << "only the 1-byte packet was captured";
    uint32_t stats[2];
    ASSERT_EQ(ioctl(BIOCGSTATS, stats), 0);
    EXPECT_EQ(stats[0], 2u) << "both were seen";
}

TEST_F(bpf_device, owner_is_checked_and_signalled_as_its_setter_may) {
    // A user works the device through a descriptor root handed down; group 60 is the
    // user's and has a root process in it as well.
    proc* user = hosted::proc_make(60, 1000);
    ASSERT_EQ(pgrp_enter(user, 60, true), 0);
    ASSERT_EQ(pgrp_enter(hosted::proc_make(61), 60, false), 0);
    hosted::proc_make(62);
    auto set_owner = [&](int owner) { return bpfioctl(DEV0, TIOCSPGRP, &owner, 0, user); };
    // A positive owner is a group, a negative one a process.
    EXPECT_EQ(set_owner(-62), EPERM) << "root's process";
    EXPECT_EQ(set_owner(-9999), ESRCH) << "no such process";
    EXPECT_EQ(set_owner(9999), ESRCH) << "no such group";
    int got = 1;
    ASSERT_EQ(ioctl(TIOCGPGRP, &got), 0);
    EXPECT_EQ(got, 0) << "nothing was stored";
    ASSERT_EQ(set_owner(60), 0);
    uint32_t on = 1;
    ASSERT_EQ(attach(), 0);
    ASSERT_EQ(ioctl(BIOCIMMEDIATE, &on), 0);
    ASSERT_EQ(ioctl(FIOASYNC, &on), 0);
    signals().clear();
    tap(60);
    EXPECT_EQ(signals(), (std::vector<signal_record>{{60, SIGIO}})) << "root's member stays out of it";
}
