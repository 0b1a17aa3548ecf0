// The AAC-family controller of aac_model.h.
#include "tests/host/dev/storage/aac_model.h"

#include "tests/host/support/intr_model.h"

#include <algorithm>
#include <cstring>

namespace aactest {

namespace {
// Plays the controller against the driver's own memory. Port writes reach out(), which stores
// mailbox words, clears interrupt bits or hands doorbell bits to notify(). Mailbox command 5
// supplies the addresses of the queues and buffers, so the queue, request and message functions
// need it to have run first. Block commands then go from queue 2 through run_block() to respond()
// on queue 4, and interrupt() raises the line if the driver has enabled it. Addresses are 32-bit
// and used directly as pointers.
uint8_t* at(uint32_t addr) { return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(addr)); }
uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
void put32(uint8_t* p, uint32_t v) { memcpy(p, &v, 4); }
void put16(uint8_t* p, uint16_t v) { memcpy(p, &v, 2); }
constexpr uint32_t ENTRIES[8] = {8, 4, 512, 4, 512, 4, 8, 4};
// Byte offsets of the entry arrays within the queue table. Eight index pairs fill the first 0x40
// bytes and an entry takes 8, so queue 2's 512 entries run from 0xa0 to 0x10a0.
constexpr uint32_t ARRAY[8] = {0x40, 0x80, 0xa0, 0x10a0, 0x10c0, 0x20c0, 0x20e0, 0x2120};

// Registers by family: fwstatus, qnotify, istatus, iclear, mailbox.
struct regs {
    uint32_t fw, qn, is, ic, mb;
    int w;                                 // width of the doorbell registers
};
constexpr regs FAM[2] = {{0x6c, 0x20, 0x2c, 0x2c, 0x50, 4}, {0xc4, 0x9e, 0x9c, 0x98, 0xa8, 2}};
}  // namespace

void aac_model::attach() {
    hosted::ports_attach(base, static_cast<uint16_t>(base + span - 1),
                         {[this](uint16_t p, int w) { return in(p - base, w); },
                          [this](uint16_t p, uint32_t v, int w) { out(p - base, v, w); }});
}

aac_volume& aac_model::add_volume(int n, uint32_t sectors) {
    aac_volume& v = volumes[n];
    v.sectors = sectors;
    // Memory is capped at 4 MiB however many sectors are claimed; run_block() answers an error for
    // transfers beyond it.
    v.media.resize(size_t(std::min<uint32_t>(sectors, 8192)) * 512);
    // Since 512 * 11 is a multiple of 256, sector s of container n starts with the byte s + n (mod
    // 256), which exposes a read from a neighbouring sector.
    for (size_t i = 0; i < v.media.size(); ++i) v.media[i] = static_cast<uint8_t>(i * 11 + i / 512 + n);
    return v;
}

void aac_model::interrupt() {
    // 0x26 covers requests (0x02), responses (0x04) and messages (0x20). The synchronous bit 0x01
    // is left out, so the driver has to poll for it.
    if (intr_enabled && (istatus & 0x26)) hosted::intr_raise_line(irq);
}

uint32_t aac_model::in(uint32_t off, int width) {
    const regs& r = FAM[family];
    if (off == r.fw) return fwstatus;
    if (off == r.is) return width == 2 ? (istatus & 0xffff) : istatus;
    if (off >= r.mb && off < r.mb + 20 && (off - r.mb) % 4 == 0) return mailbox_[(off - r.mb) / 4];
    (void)width;
    return 0xffffffffu;
}

void aac_model::out(uint32_t off, uint32_t v, int width) {
    const regs& r = FAM[family];
    if (family == 0 && off == 0x34) {
        imask0 = v;
        // A clear bit enables its source here: the complement of 0xffffffd9 is 0x26. Another value
        // counts as disabled.
        intr_enabled = v == 0xffffffd9u;
        // Bits that came up while interrupts were off are delivered now.
        interrupt();
        return;
    }
    if (family == 1 && off == 0xa0 && width == 2) {
        ienable1 = static_cast<uint16_t>(v);
        intr_enabled = true;
        interrupt();
        return;
    }
    if (family == 1 && off == 0xa4 && width == 2) {
        idisable1 = static_cast<uint16_t>(v);
        intr_enabled = false;
        return;
    }
    if (off == r.ic) {
        // Writing a one clears that bit and leaves the others pending.
        istatus &= ~v;
        return;
    }
    if (off == r.qn) {
        notify(v);
        return;
    }
    if (off >= r.mb && off < r.mb + 20 && (off - r.mb) % 4 == 0) mailbox_[(off - r.mb) / 4] = v;
}

// Each queue has two 32-bit indexes, so queue 4's pair starts at byte 32. Valid once command 5 has
// set the table address.
uint32_t* aac_model::qindex(int q) { return reinterpret_cast<uint32_t*>(at(qtable_)) + 2 * q; }

void aac_model::notify(uint32_t bits) {
    if (bits & 0x01) sync_command();
    // A doorbell rung during a stall is dropped; drain_queue2() picks up the entries later.
    if ((bits & 0x02) && !stall) take_queue2();
}

void aac_model::sync_command() {
    uint32_t cmd = mailbox_[0];
    mailbox_commands.push_back(cmd);
    if (cmd == 5) {
        uint8_t* init = at(mailbox_[1]);
        // The init structure lies 0x1000 bytes into the common area, so subtracting that gives the
        // area's bus address.
        common_bus = mailbox_[1] - 0x1000;
        common_kva = le32(init + 0x18);
        qtable_ = le32(init + 0x0c);
        printf_ = le32(init + 0x24);
    } else if (cmd == 12) {
        sync_fib(mailbox_[1]);
    } else if (cmd == 0x11) {
        mailbox_[1] = static_cast<uint8_t>(fw_major);
        mailbox_[2] = static_cast<uint8_t>(fw_minor);
    }
    mailbox_[0] = 0;                       // the status word
    // With sync_answers off the command has still been carried out; the driver just never sees it
    // finish.
    if (sync_answers) istatus |= 0x01;
}

void aac_model::sync_fib(uint32_t addr) {
    uint8_t* f = at(addr);
    uint16_t command = static_cast<uint16_t>(f[4] | f[5] << 8);
    uint16_t size = static_cast<uint16_t>(f[8] | f[9] << 8);
    sync_commands.push_back(command);
    uint8_t* d = f + 32;
    // The size field of a synchronous request counts 512 plus the data: 520 yields 8 bytes. The
    // upper limit is what a 512-byte FIB holds after its 32-byte header.
    sync_data.emplace_back(d, d + std::min<int>(480, std::max<int>(0, size - 512)));
    int reply = 0;
    if (command == 500 && le32(d) == 1) {
        // The slot must be read before the clearing below wipes the request. A slot with no volume
        // still gets a full-sized reply, with type 0.
        uint32_t slot = le32(d + 8);
        memset(d, 0, 480);
        auto it = volumes.find(static_cast<int>(slot));
        if (it != volumes.end()) {
            put32(d + 48, it->second.sectors);
            put32(d + 52, it->second.type);
        }
        put32(d + 8, slot);
        reply = container_reply_size;
    } else if (command == 703) {
        memset(d, 0, 480);
        put32(d + 8, 4);                   // i960RX
        put32(d + 12, 100);
        put32(d + 20, 64u << 20);
        put32(d + 76, 5);
        d[28] = 7;                         // build
        d[30] = 4;                         // minor
        d[31] = 2;                         // major
        reply = adapter_info_reply_size;
    }
    // Normally the data size plus the header, such as 100 + 32 = 132; a test can put any 16-bit
    // value in its place.
    int64_t field = sync_reply_size_field >= 0 ? sync_reply_size_field : reply + 32;
    put16(f + 8, static_cast<uint16_t>(field));
}

void aac_model::preload_queue2(uint32_t n) {
    stall = true;
    uint32_t* q = qindex(2);
    uint32_t p = q[0] % 512;
    // Puts the consumer n entries behind the producer, wrapping at 512: producer 0 and n = 510
    // give consumer 2.
    q[1] = (p + 512 - n) % 512;
    for (uint32_t i = 0; i < n; ++i) {     // entries naming nothing
        uint8_t* e = at(qtable_) + ARRAY[2] + 8 * ((q[1] + i) % 512);
        memset(e, 0, 8);
    }
}

void aac_model::drain_queue2() {
    stall = false;
    take_queue2();
}

void aac_model::take_queue2() {
    uint32_t* q = qindex(2);
    // Both indexes are reduced first because either may hold 512, which means entry 0. The guard
    // ends the loop even if they never meet.
    for (int guard = 0; guard < 1024 && q[1] % 512 != q[0] % 512; ++guard) {
        uint32_t c = q[1] % 512;
        uint8_t* e = at(qtable_) + ARRAY[2] + 8 * c;
        uint32_t size = le32(e), addr = le32(e + 4);
        q[1] = c + 1;
        if (addr == 0) continue;           // a preloaded entry
        uint8_t* fib = at(addr);
        // Copied before the status overwrites the first data word, so tests see the command as it
        // was posted.
        fibs.emplace_back(fib, fib + 512);
        uint32_t status = run_block(fib);
        put32(fib + 32, status);
        // Answered with the sender's address: our kernel address of the FIB.
        uint32_t sender = le32(fib + 12);
        if (hold) held.push_back({size, sender});
        else respond(size, sender);
    }
    // Raised after the loop, so a handler that posts more blocks finds the consumer index up to
    // date.
    interrupt();
}

uint32_t aac_model::run_block(uint8_t* fib) {
    uint16_t command = static_cast<uint16_t>(fib[4] | fib[5] << 8);
    uint8_t* d = fib + 32;
    if (command != 500) return 19;
    uint32_t op = le32(d), cont = le32(d + 4), blk = le32(d + 8), bytes = le32(d + 12);
    if (op != 6 && op != 7) return 22;
    auto it = volumes.find(static_cast<int>(cont));
    if (it == volumes.end()) return 2;
    aac_volume& v = it->second;
    if (v.fail_status) return v.fail_status;
    // A write has one more word before its scatter list, hence 20 instead of 16.
    uint8_t* sg = d + (op == 6 ? 16 : 20);
    uint32_t n = le32(sg);
    if (n == 0 || n > 17) return 22;
    uint64_t total = 0;
    for (uint32_t i = 0; i < n; ++i) total += le32(sg + 8 + 8 * i);
    // Checked before anything is copied, so a refused command moves no data. The 64-bit sums keep
    // large block numbers from wrapping past the test.
    if (total != bytes || bytes % 512 || (uint64_t(blk) * 512 + bytes) > v.media.size()) return 5;
    size_t off = size_t(blk) * 512;
    for (uint32_t i = 0; i < n; ++i) {
        uint8_t* a = at(le32(sg + 4 + 8 * i));
        uint32_t len = le32(sg + 8 + 8 * i);
        if (op == 6) memcpy(a, &v.media[off], len);
        else memcpy(&v.media[off], a, len);
        off += len;
    }
    return 0;
}

void aac_model::respond(uint32_t size, uint32_t addr) {
    uint32_t* q = qindex(4);
    uint32_t p = q[0] % 512;
    uint8_t* e = at(qtable_) + ARRAY[4] + 8 * p;
    put32(e, size);
    put32(e + 4, addr);
    // Advanced after the entry is filled in. The stored value may be 512; the next use reduces it.
    // Raising the line is left to the caller, so several responses can share one interrupt.
    q[0] = p + 1;
    istatus |= 0x04;
}

void aac_model::release(int n) {
    // Starting from -1 the count never reaches zero, so the loop runs until nothing is held.
    while (!held.empty() && n-- != 0) {
        respond(held.front().first, held.front().second);
        held.pop_front();
    }
    interrupt();
}

void aac_model::respond_raw(uint32_t size, uint32_t addr) {
    respond(size, addr);
    interrupt();
}

void aac_model::request(int slot, uint16_t command) {
    uint8_t* fib = at(common_kva) + 512 * slot;
    memset(fib, 0, 512);
    put16(fib + 4, command);
    // The FIB was written through its kernel address but is announced by its bus address, which
    // the driver has to translate.
    request_raw(common_bus + 512 * static_cast<uint32_t>(slot));
}

void aac_model::request_raw(uint32_t addr) {
    uint32_t* q = qindex(0);
    uint32_t p = q[0] % 8;
    uint8_t* e = at(qtable_) + ARRAY[0] + 8 * p;
    put32(e, 512);
    put32(e + 4, addr);
    q[0] = p + 1;
    istatus |= 0x02;
    interrupt();
}

void aac_model::log_message(const std::string& text) {
    uint8_t* m = at(printf_);
    memset(m, 0, 256);
    // Text of 256 bytes or more fills the buffer and leaves no terminating zero.
    memcpy(m, text.data(), std::min<size_t>(256, text.size()));
    istatus |= 0x20;
    interrupt();
}

}  // namespace aactest
