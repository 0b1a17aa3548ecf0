// The SCSI side of the mailbox boards' firmware, for their models (bha, aha, uha, wds): the
// board has already selected the target and gathered the command block's data segments;
// the target is a small disk over an image in memory that runs TEST UNIT READY, REQUEST
// SENSE, INQUIRY, READ CAPACITY, READ(10) and WRITE(10), and answers anything else, or an
// access past its end, with CHECK CONDITION and ILLEGAL REQUEST sense.
//
// Scripted behaviour per unit: the next command ends with a given host status (the board's
// own error) or target status (CHECK CONDITION with UNIT ATTENTION sense, BUSY, ...), or is
// taken and never ended (a lost completion the model holds until told).
#pragma once

#include "tests/host/support/hosted.h"

#include <optional>
#include <utility>
#include <vector>

namespace storagetest {

struct fw_unit {
    bool present = false;
    std::vector<uint8_t> image;            // 512-byte blocks
    std::optional<uint8_t> host_stat_next; // the next command ends with this host status
    std::optional<uint8_t> status_next;    // ... or this target status (with sense on 2)
    bool hang_next = false;                // the next command is taken and never ended
    std::vector<std::vector<uint8_t>> cdbs;
    void make_disk(uint32_t blocks);
};

// Host bytes of the data segments, in order.
using fw_segments = std::vector<std::pair<uint8_t*, uint32_t>>;

struct fw_result {
    bool held = false;                     // taken, never ended (hang_next)
    uint8_t host_stat = 0, target_stat = 0;
    std::vector<uint8_t> sense;            // 32 bytes with CHECK CONDITION
};

// Runs `cdb` on `u` over `segs`.
fw_result fw_execute(fw_unit& u, const std::vector<uint8_t>& cdb, const fw_segments& segs);
// Fixed-format sense of 32 bytes; the bytes past the standard 18 carry a pattern so that a
// copy of fewer than 32 shows.
std::vector<uint8_t> fw_sense32(uint8_t key, uint8_t asc);

}  // namespace storagetest
