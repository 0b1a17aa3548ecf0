// The lc driver's test fixture: the LEMAC board model (address ROM, EEPROM, page memory
// behind the data port and a 2 KB window of banks in the ISA hole, the chip's queues) on the
// ISA side of isa_fixture.h, with the helpers that attach and bring it up.
// One translation unit of a program includes it.
#pragma once

#include "tests/host/dev/nic/isa_fixture.h"
#include "tests/host/dev/nic/nic_fixture.h"

#include "tests/host/support/intr_model.h"

#include "core/hooks.h"
#include "dev/nic/lemacvar.h"
#include "net/if.h"
#include "net/if_var.h"

#include <deque>

// Port reads and writes made by the driver land in a software board whose registers, queues and
// page memory are plain fields, and a test class probes, attaches and takes down the driver over
// it. A page number travels from the free queue through the driver to the transmit queue and back,
// or through receive() to the receive queue and on to the driver. Queue changes set or clear
// status bits but call no interrupt handler, so a test runs the handler itself. A test calls
// make(), then attach(), then up(), and may alter the board between these steps.
cfdriver lc_cd = {nullptr, "lc", DV_IFNET, 0};

namespace lctest {
namespace {

using ::testing::HasSubstr;
using nictest::ether;

// The port handlers that attach() registers hold this object's address, so the board must not move
// or die while the driver can still reach its ports.
struct lemac_board {
    uint16_t port;
    std::vector<uint8_t> rom;              // the address ROM as read byte after byte
    size_t rom_pos = 0;
    // Bytes 8 to 15 hold the product name, byte 23 the setup byte and byte 31 the checksum.
    uint8_t eeprom[32] = {};
    // ic starts at 0x20, so its bits 5-6 read 1, which the attach test expects to become IRQ 10.
    uint8_t mbr = 0x00, ic = 0x20, cs = 0, ctl = 0, cnf = 0;
    uint8_t pi1 = 0, pi2 = 0, iop = 0, mpn = 0, ee1 = 0, ee2 = 0;
    std::vector<std::vector<uint8_t>> pages;
    // Null means programmed I/O only. When set, it replaces pages as the storage behind
    // page_byte(), so it must be in place before the driver writes to a page.
    std::unique_ptr<nictest::isa_window> window;
    // fmq, rq and tq hold page numbers; tdq gets a 0 per frame sent, so only its length tells
    // anything.
    std::deque<uint8_t> fmq, rq, tq, tdq;
    std::vector<std::vector<uint8_t>> sent;
    bool hold_tx = false;
    // Hostile queues: counts the chip answers instead of the true ones (-1: true), a
    // receive queue whose head never leaves, a free-memory queue that hands out this page.
    int rqc_read = -1, tdc_read = -1, fmq_page = -1;
    bool rq_stuck = false;
    int page_reads_outside = 0;            // accesses to a page the board does not have
    // Stands in for a byte of a page out of range, so page_byte() can return a usable pointer and
    // a stray write changes no real page.
    uint8_t scratch = 0;

    lemac_board(uint16_t p, const char* product, uint8_t setup) : port(p), pages(128, std::vector<uint8_t>(2048, 0)) {
        rom = {0xff, 0x00, 0x55, 0xaa, 0xff, 0x00, 0x55, 0xaa, 0x08, 0x00, 0x2b, 0x12, 0x34, 0x56};
        const uint32_t w0 = 0x0008, w1 = 0x122b, w2 = 0x5634;
        // Ones'-complement style sum over the address as little-endian words, doubling before each
        // later word except the first. Here 0x0008 * 2 + 0x122b = 0x123b, doubled 0x2476, plus
        // 0x5634 gives 0x7aaa, stored as 0xaa then 0x7a.
        uint32_t c = w0 * 2;
        if (c > 0xffff) c -= 0xffff;
        c += w1;
        if (c > 0xffff) c -= 0xffff;
        c *= 2;
        if (c > 0xffff) c -= 0xffff;
        c += w2;
        // The limit is one lower than in the steps above, so a final sum of exactly 0xffff folds
        // to 0.
        if (c > 0xfffe) c -= 0xffff;
        rom.push_back(static_cast<uint8_t>(c));
        rom.push_back(static_cast<uint8_t>(c >> 8));
        memcpy(eeprom + 8, product, 8);
        eeprom[23] = setup;
        // Has to follow the writes above, since the sum covers the name and the setup byte.
        eeprom_sum();
    }
    // Sets the last byte so that all 32 add up to 0 modulo 256: a sum of 0x1f0 stores 0x10. A test
    // that changes a byte and wants the EEPROM still accepted must call this again.
    void eeprom_sum() {
        int sum = 0;
        for (int i = 0; i < 31; ++i) sum += eeprom[i];
        eeprom[31] = static_cast<uint8_t>(-sum);
    }
    // Finds the byte for the data port, receive() and transmit_all() alike, in the window's banks
    // if there is a window. Without one the offset wraps within the 2 KB page, so 2048 reaches
    // byte 0.
    uint8_t* page_byte(int page, int off) {
        if (page < 0 || page >= 128) {
            ++page_reads_outside;
            return &scratch;
        }
        if (window && window->shown() == page) return &window->at(page, static_cast<uint32_t>(off));
        if (window) return &window->at(page, static_cast<uint32_t>(off));
        return &pages[page][off % 2048];
    }
    uint16_t index() const { return static_cast<uint16_t>(pi1 | pi2 << 8); }
    // A frame the board took in: into a free page, its header, onto the receive queue.
    void receive(const std::vector<uint8_t>& f, bool ok = true) {
        // In a void function a failed ASSERT returns at once, so without a free page nothing is
        // queued and front() is not called on an empty deque.
        ASSERT_FALSE(fmq.empty());
        const int page = fmq.front();
        fmq.pop_front();
        // The header's length counts four bytes more than the frame, low byte first: 300 bytes
        // give 304, stored as 0x30, 0x01. Those four bytes are not written to the page.
        const int len = static_cast<int>(f.size()) + 4;
        *page_byte(page, 0) = ok ? 0x80 : 0x00;
        *page_byte(page, 1) = static_cast<uint8_t>(len);
        *page_byte(page, 2) = static_cast<uint8_t>(len >> 8);
        *page_byte(page, 3) = 0;
        for (size_t i = 0; i < f.size(); ++i) *page_byte(page, 4 + static_cast<int>(i)) = f[i];
        rq.push_back(static_cast<uint8_t>(page));
        cs |= LEMAC_CS_RNE;
    }
    // Sends queued pages in order, taking the length from header bytes 1 and 2 as it stands, with
    // no four bytes added or removed. The board itself puts the page back on fmq, so the driver
    // must not free it again.
    void transmit_all() {
        while (!tq.empty()) {
            const int page = tq.front();
            tq.pop_front();
            const int len = *page_byte(page, 1) | *page_byte(page, 2) << 8;
            std::vector<uint8_t> b;
            for (int i = 0; i < len; ++i) b.push_back(*page_byte(page, 4 + i));
            sent.push_back(b);
            fmq.push_back(static_cast<uint8_t>(page));
            tdq.push_back(0);
            cs |= LEMAC_CS_TNE;
        }
    }
    void attach() {
        hosted::ports_attach(port, static_cast<uint16_t>(port + 31),
                             {[this](uint16_t p, int) -> uint32_t {
                                  switch (p - port) {
                                  case LEMAC_REG_CS: return cs;
                                  case LEMAC_REG_CTL: return ctl;
                                  case LEMAC_REG_IC: return ic;
                                  case LEMAC_REG_FMQ: {
                                      // The queue is not popped here, so its real pages are still
                                      // there once a test sets fmq_page back to -1.
                                      if (fmq_page >= 0) return static_cast<uint32_t>(fmq_page);
                                      // An empty queue reads as 0, so page 0 cannot be told from
                                      // no free page.
                                      if (fmq.empty()) return 0;
                                      const uint8_t v = fmq.front();
                                      fmq.pop_front();
                                      return v;
                                  }
                                  case LEMAC_REG_RQ: {
                                      const uint8_t v = rq.empty() ? 0 : rq.front();
                                      // The status bit drops only when the last entry leaves; with
                                      // rq_stuck the head stays and the bit stays set with it.
                                      if (!rq.empty() && !rq_stuck) rq.pop_front();
                                      if (rq.empty()) cs &= static_cast<uint8_t>(~LEMAC_CS_RNE);
                                      return v;
                                  }
                                  case LEMAC_REG_RQC: return rqc_read >= 0 ? uint32_t(rqc_read) : uint32_t(rq.size());
                                  case LEMAC_REG_TQC: return static_cast<uint32_t>(tq.size());
                                  case LEMAC_REG_TDQ: {
                                      const uint8_t v = tdq.empty() ? 0 : tdq.front();
                                      if (!tdq.empty()) tdq.pop_front();
                                      if (tdq.empty()) cs &= static_cast<uint8_t>(~LEMAC_CS_TNE);
                                      return v;
                                  }
                                  case LEMAC_REG_TDC: return tdc_read >= 0 ? uint32_t(tdc_read) : uint32_t(tdq.size());
                                  case LEMAC_REG_DAT: {
                                      const uint8_t v = *page_byte(iop, index());
                                      // The index advances after each access and carries into pi2:
                                      // 0x00ff goes to 0x0100. The driver sets it once and then
                                      // streams bytes.
                                      const uint16_t n = static_cast<uint16_t>(index() + 1);
                                      pi1 = static_cast<uint8_t>(n);
                                      pi2 = static_cast<uint8_t>(n >> 8);
                                      return v;
                                  }
                                  case LEMAC_REG_MBR: return mbr;
                                  // Successive reads walk the 16 bytes and start over, and no
                                  // register write rewinds the position.
                                  case LEMAC_REG_APD: return rom[rom_pos++ % rom.size()];
                                  case LEMAC_REG_EE1: return ee1;
                                  case LEMAC_REG_EE2: return ee2;
                                  case LEMAC_REG_CNF: return cnf;
                                  default: return 0;
                                  }
                              },
                              [this](uint16_t p, uint32_t v, int) {
                                  const uint8_t b = static_cast<uint8_t>(v);
                                  switch (p - port) {
                                  // The two queue bits belong to the board: a driver write keeps
                                  // their current state and replaces the other bits.
                                  case LEMAC_REG_CS: cs = static_cast<uint8_t>((cs & (LEMAC_CS_RNE | LEMAC_CS_TNE)) | (b & ~(LEMAC_CS_RNE | LEMAC_CS_TNE))); return;
                                  case LEMAC_REG_CTL: ctl = b; return;
                                  case LEMAC_REG_IC: ic = b; return;
                                  case LEMAC_REG_FMQ: fmq.push_back(b); return;
                                  case LEMAC_REG_TQ:
                                      tq.push_back(b);
                                      // Unless held, the frame is already in sent, and its page
                                      // free again, when the driver's port write returns.
                                      if (!hold_tx) transmit_all();
                                      return;
                                  case LEMAC_REG_PI1: pi1 = b; return;
                                  case LEMAC_REG_PI2: pi2 = b; return;
                                  case LEMAC_REG_DAT: {
                                      *page_byte(iop, index()) = b;
                                      const uint16_t n = static_cast<uint16_t>(index() + 1);
                                      pi1 = static_cast<uint8_t>(n);
                                      pi2 = static_cast<uint8_t>(n >> 8);
                                      return;
                                  }
                                  case LEMAC_REG_IOP:
                                      // Two values are commands and leave the selected page alone;
                                      // other values choose the page for the data port.
                                      if (b == LEMAC_IOP_EEREAD) {
                                          // pi1 picks one of 16 words: word 4 latches bytes 8 and
                                          // 9, the first two of the product name.
                                          ee1 = eeprom[2 * (pi1 & 15)];
                                          ee2 = eeprom[2 * (pi1 & 15) + 1];
                                      } else if (b == LEMAC_IOP_EEINIT) {
                                          fmq.clear();
                                      } else {
                                          iop = b;
                                      }
                                      return;
                                  case LEMAC_REG_MPN:
                                      mpn = b;
                                      if (window) window->show(b);
                                      return;
                                  case LEMAC_REG_MBR: mbr = b; return;
                                  case LEMAC_REG_CNF: cnf = b; return;
                                  default: return;
                                  }
                              }});
    }
};

// A non-null sc means an attached interface that TearDown() must undo. A test whose board comes up
// disabled therefore clears sc itself.
class lc_test : public nictest::nic_fixture {
protected:
    lc_test() : nic_fixture({&lc_isa_ca, &lc_cd, 0x320, 32, nullptr, lemac_intr, lemac_start, nullptr}) {}
    void SetUp() override {
        nic_fixture::SetUp();
        nictest::isa_world_reset();
        sc = nullptr;
    }
    // Steps that use sc and ifp run before both are cleared, and the board goes last because its
    // port handlers point into it.
    void TearDown() override {
        if (sc != nullptr) {
            spl_guard s(IPL_NET);
            if_qflush(&ifp->if_snd);
        }
        hosted::intr_reset();
        if (sc != nullptr && sc->sc_sh != nullptr) shutdownhook_disestablish(sc->sc_sh);
        // Detaches only if the name still leads to this very interface.
        if (sc != nullptr && ifunit(ifp->if_xname) == ifp) if_detach(ifp);
        nic_fixture::TearDown();
        if (sc != nullptr) ifmedia_delete_instance(&sc->sc_ifmedia, IFM_INST_ANY);
        sc = nullptr;
        ifp = nullptr;
        board.reset();
    }
    // The product name needs at least 8 characters. The returned reference dies with the next
    // make() or TearDown().
    lemac_board& make(const char* product, uint8_t setup = 0x02, uint8_t mbr = 0x00) {
        board = std::make_unique<lemac_board>(0x320, product, setup);
        board->mbr = mbr;
        board->attach();
        return *board;
    }
    device* attach() {
        // Starts the driver with no units again, so each attached board is lc0.
        lc_cd = {nullptr, "lc", DV_IFNET, 0};
        // Static because row keeps pointers to both arrays after this call returns.
        static constexpr int16_t none[] = {-1};
        static constexpr const char* const names[] = {"port", "size", "iomem", "iosiz", "irq", "drq", "drq2", nullptr};
        row = {&lc_isa_ca, &lc_cd, 0, FSTATE_NOTFOUND, locs_, 0, none, names};
        nictest::isa_args a(&row);
        device* d = nictest::isa_probe_attach(&row, a);
        if (d != nullptr) {
            // The cast relies on the device being at the start of the softc.
            sc = reinterpret_cast<lemac_softc*>(d);
            ifp = lemac_ifp(sc);
            intr_arg = sc;
        }
        return d;
    }
    // Needs a successful attach(). Clearing the console leaves only later messages for the test to
    // check.
    void up() {
        if_flags_set(ifp, IFF_UP);
        lemac_init(sc);
        hosted::console_clear();
    }

    std::unique_ptr<lemac_board> board;
    lemac_softc* sc = nullptr;
    cfdata row{};
    // In the order of names in attach(); the port must match the one in make() and the
    // constructor.
    int locs_[ISACF_NLOCS] = {0x320, 0, LOC_ANY, 0, LOC_ANY, LOC_ANY, LOC_ANY};
};

}  // namespace
}  // namespace lctest
