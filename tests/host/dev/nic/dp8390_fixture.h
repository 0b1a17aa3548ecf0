// The DP8390 drivers attached to the board models of dp8390_boards.h, over the shared NIC
// test world of nic_fixture.h and the ISA side of isa_fixture.h:
// - the core alone over a shared-memory board (the chip's local memory is the buffer
//   space, page for page) with the core's default hooks;
// - ne through its ISA front end (an NE1000/NE2000 board at a row's port) or its PCI
//   front end (a PCI function whose I/O BAR maps the board's ports);
// - we and ec through their ISA front ends.
// The tests reach the driver through `sc` (the core record), `ifp`, and the entry points
// of nic_fixture.h; the models through `chip` and the board members.
#pragma once

#include "tests/host/dev/nic/dp8390_boards.h"
#include "tests/host/dev/nic/nic_fixture.h"

#include "dev/nic/dp8390var.h"
#include "dev/nic/if_ecvar.h"
#include "dev/nic/if_wevar.h"
#include "dev/nic/ne2000var.h"

namespace dp8390test {

using nictest::ether;

// The shared-memory board's chip ports.
constexpr uint16_t shm_base = 0x7100;

class dp8390_fixture : public nictest::nic_fixture {
protected:
    dp8390_fixture();
    void SetUp() override;
    void TearDown() override;

    // The core over the shared-memory board: memory from `mem_start` for `mem_size` bytes,
    // the record's flags; the hooks may be set on `shm` before. dp8390_config's result.
    int attach_shm(int mem_start, int mem_size, int flags = 0);
    // One ISA row for `ca` at `locs` (port, size, iomem, iosiz, irq, drq, drq2), probed and
    // attached as the bus does: the device or null.
    device* attach_isa(const cfattach* ca, cfdriver* cd, int unit, std::initializer_list<int> locs, int flags = 0);
    // ne through its PCI front end, on a function with this ID over `ne`'s ports.
    device* attach_ne_pci(uint16_t vendor, uint16_t product);
    // The driver's record once attached (null for none).
    void use(device* d);

    // One attached board of each kind the data path is shared by, at the rows' resources
    // (ne0 0x280 irq 9; we0 0x280, 0xd0000, irq 9; ec0 0x250, 0xd8000, irq 9).
    enum class board { shm, ne2000, ne1000, we16, we8, ec16, ec8 };
    static const char* board_name(board b);
    void attach_board(board b);

    // The interface brought up (IFF_UP, SIOCSIFFLAGS), the console cleared.
    void up();
    int ioctl(uint32_t cmd, void* data);
    // Frames the chip stored, in through the interrupt.
    int rx(const std::vector<uint8_t>& f, uint8_t rsr = 0x01);
    // Frames of one page each (header included), every one read, until the chip's current
    // page is `left` pages before the ring's end.
    void fill_to_end(int left);
    // The lengths of the frames handed up.
    std::vector<int> lengths_up() const;

    dp8390_model* chip = nullptr;          // the model behind the attached driver
    dp8390_softc* sc = nullptr;
    dp8390_softc shm{};                    // the shared-memory board's record
    dp8390_model shm_chip;
    std::vector<uint8_t> shm_ram;
    std::unique_ptr<ne2000_board> ne;
    std::unique_ptr<we_board> we;
    std::unique_ptr<ec_board> ec;
    cfdata row{};
    int locs_[ISACF_NLOCS] = {};
    bool shm_attached = false;
};

}  // namespace dp8390test
