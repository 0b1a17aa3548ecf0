// A disk attached as sd on a host adapter's SCSI bus and driven through sd's raw device as a
// process would: the whole disk written 64 KiB at a time from a buffer that starts inside a
// page (so with page-broken DMA loads each transfer takes 17 segments), then read back the
// same way and compared by checksum.
//
//     sd_raw::buffers();                          // the buffer cache sd's open reads through
//     hosted::fiber_id f = in_process([&] {
//         std::string out = attach_and_probe([&] { return attach(); });
//         whole_disk(0, t.image);
//     });
//     EXPECT_EQ(hosted::fiber_state_of(f), hosted::fiber_state::done);
#pragma once

#include "tests/host/support/hosted.h"
#include "tests/host/support/fibers.h"

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "dev/scsipi/sdvar.h"
#include "fs/vfs/buf.h"

namespace storagetest {

uint32_t checksum(const uint8_t* p, size_t n);

class sd_raw {
public:
    // The buffer cache, made once for the test program.
    static void buffers();
    static sd_softc* sd(int unit = 0);
    // A raw transfer on sd `unit` through its strategy routine.
    buf& sdio(int unit, bool read, daddr_t blkno, uint8_t* data, int32_t len);
    // Runs `fn` as a process of its own until it ends or sleeps.
    static hosted::fiber_id in_process(std::function<void()> fn);
    // In a process: runs `attach` with `cold` set, so the adapter's buses leave their probes
    // queued as at boot, then the queued probes as once interrupts work; the console text of
    // both (`attach` returns its own).
    static std::string attach_and_probe(const std::function<std::string()>& attach);
    // Opens sd `unit`'s raw device and writes a pattern over the whole disk, whose contents
    // are `disk` (a multiple of 64 KiB), checking after the writes that `disk` holds the
    // pattern; then reads the disk back. Every transfer is 64 KiB from 0x200 bytes into a
    // page, ends done with error 0 and residue 0 and leaves the guards around it untouched.
    // `after_write` runs between the two passes (the last write is the adapter's latest).
    void whole_disk(int unit, const std::vector<uint8_t>& disk, const std::function<void()>& after_write = {});

    std::deque<buf> bufs;
};

}  // namespace storagetest
