// The ready-made commands every unit driver uses (test unit ready, inquiry, door lock,
// start/stop, read capacity, mode sense and select), the inquiry-pattern matcher of quirk
// tables and driver matching, device-type names and the cleaning of inquiry strings.
//
// Rules:
// - The commands run in the caller's context and sleep unless the flags say otherwise.
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "dev/scsipi/scsiconf.h"
#include "dev/scsipi/scsipi_all.h"
#include "dev/scsipi/scsipiconf.h"

namespace {
// Command helpers fill a command block on their own stack and pass it to scsipi_command with a
// retry count, a timeout and the caller's flags, plus a direction where data moves. Its result
// goes back unchanged, except that scsipi_size turns the reply into a block count. Where a quirk
// rules a command out, the helper returns 0 and sends nothing. The bus type matters here just for
// the length field of the 6-byte mode commands. The matcher, the type names and the string cleaner
// touch no device and work on their arguments alone.
bool on_atapi(const scsipi_periph* periph) {
    return periph->channel->bustype->bustype_type == SCSIPI_BUSTYPE_ATAPI;
}
}  // namespace

int scsipi_test_unit_ready(scsipi_periph* periph, uint32_t flags) {
    // With this quirk, 0 means that the unit was not asked, so it is no proof of readiness.
    if (periph->quirks & QUIRK_NO_TUR) return 0;
    uint8_t cmd[6] = {SCSI_TEST_UNIT_READY, 0, 0, 0, 0, 0};
    return scsipi_command(periph, cmd, sizeof cmd, nullptr, 0, 4, 10000, nullptr, flags);
}

int scsipi_inquire(scsipi_periph* periph, void* inqbuf, uint32_t flags) {
    uint8_t cmd[6] = {SCSI_INQUIRY, 0, 0, 0, SCSIPI_INQUIRY_LENGTH, 0};
    // There is no length argument: inqbuf must have room for SCSIPI_INQUIRY_LENGTH bytes, the
    // count the command block asks for.
    return scsipi_command(periph, cmd, sizeof cmd, inqbuf, SCSIPI_INQUIRY_LENGTH, 4, 10000, nullptr,
                          flags | XFER_DATA_IN);
}

int scsipi_prevent(scsipi_periph* periph, int type, uint32_t flags) {
    if (periph->quirks & QUIRK_NO_DOOR_LOCK) return 0;
    uint8_t cmd[6] = {SCSI_PREVENT_ALLOW, 0, 0, 0, static_cast<uint8_t>(type), 0};
    return scsipi_command(periph, cmd, sizeof cmd, nullptr, 0, 4, 5000, nullptr, flags);
}

int scsipi_start(scsipi_periph* periph, int type, uint32_t flags) {
    if (periph->quirks & QUIRK_NO_START_UNIT) return 0;
    uint8_t cmd[6] = {SCSI_START_STOP, 0, 0, 0, static_cast<uint8_t>(type), 0};
    // Bit 0 of type asks for a start, which can take far longer than a stop: type 1 gets 60000,
    // type 0 gets 10000.
    return scsipi_command(periph, cmd, sizeof cmd, nullptr, 0, 4, (type & 1) ? 60000 : 10000, nullptr, flags);
}

// Blocks of the unit, or 0 when it does not say.
uint64_t scsipi_size(scsipi_periph* periph, uint32_t flags) {
    uint8_t cmd[10] = {SCSI_READ_CAPACITY};
    uint8_t data[8] = {};
    if (scsipi_command(periph, cmd, sizeof cmd, data, sizeof data, 4, 20000, nullptr,
                       flags | XFER_DATA_IN | XFER_DATA_ONSTACK) != 0) {
        scsipi_printaddr(periph);
        printf("could not get size\n");
        return 0;
    }
    // The reply's first word is the address of the last block, hence the 1: 0x00000fff gives 4096
    // blocks. Widening before the addition makes 0xffffffff give 4294967296 instead of wrapping to
    // 0, the failure value.
    return static_cast<uint64_t>(scsipi_be32(data)) + 1;
}

int scsipi_mode_sense(scsipi_periph* periph, int byte1, int page, void* data, int len, uint32_t flags,
                      int retries, int timeout) {
    // On ATAPI the length is split over bytes 3 and 4, so 300 goes out as 1 and 44. On SCSI byte 3
    // stays 0 and byte 4 is the whole length, so len must not pass 255 there.
    uint8_t cmd[6] = {SCSI_MODE_SENSE_6, static_cast<uint8_t>(byte1), static_cast<uint8_t>(page),
                      static_cast<uint8_t>(on_atapi(periph) ? len >> 8 : 0), static_cast<uint8_t>(len), 0};
    return scsipi_command(periph, cmd, sizeof cmd, data, len, retries, timeout, nullptr, flags | XFER_DATA_IN);
}

int scsipi_mode_sense_big(scsipi_periph* periph, int byte1, int page, void* data, int len, uint32_t flags,
                          int retries, int timeout) {
    uint8_t cmd[10] = {SCSI_MODE_SENSE_10, static_cast<uint8_t>(byte1), static_cast<uint8_t>(page)};
    // The 10-byte form has a 16-bit length in bytes 7 and 8 on both buses, so len may reach 65535.
    // Bytes the initializer does not name are 0.
    scsipi_put_be16(&cmd[7], static_cast<uint32_t>(len));
    return scsipi_command(periph, cmd, sizeof cmd, data, len, retries, timeout, nullptr, flags | XFER_DATA_IN);
}

int scsipi_mode_select(scsipi_periph* periph, int byte1, void* data, int len, uint32_t flags, int retries,
                       int timeout) {
    uint8_t cmd[6] = {SCSI_MODE_SELECT_6, static_cast<uint8_t>(byte1), 0,
                      static_cast<uint8_t>(on_atapi(periph) ? len >> 8 : 0), static_cast<uint8_t>(len), 0};
    return scsipi_command(periph, cmd, sizeof cmd, data, len, retries, timeout, nullptr, flags | XFER_DATA_OUT);
}

int scsipi_mode_select_big(scsipi_periph* periph, int byte1, void* data, int len, uint32_t flags, int retries,
                           int timeout) {
    uint8_t cmd[10] = {SCSI_MODE_SELECT_10, static_cast<uint8_t>(byte1)};
    scsipi_put_be16(&cmd[7], static_cast<uint32_t>(len));
    return scsipi_command(periph, cmd, sizeof cmd, data, len, retries, timeout, nullptr, flags | XFER_DATA_OUT);
}

int scsi_change_def(scsipi_periph* periph, uint32_t flags) {
    uint8_t cmd[10] = {SCSI_CHANGE_DEFINITION, 0, 0, 3};
    return scsipi_command(periph, cmd, sizeof cmd, nullptr, 0, 4, 100000, nullptr, flags);
}

// The best row: every row string a prefix of the pattern's, priority 2 + their lengths; the
// first of equal rows wins.
const void* scsipi_inqmatch(const scsipi_inquiry_pattern* inqbuf, const void* base, size_t nmatches,
                            size_t matchsize, int* bestpriority) {
    const void* best = nullptr;
    *bestpriority = 0;
    // An empty row string matches anything and has length 0, so it acts as a wildcard that adds
    // nothing to the priority.
    auto prefix = [](const char* row, const char* pat, size_t* len) {
        *len = strlen(row);
        return *len == 0 || strncmp(row, pat, *len) == 0;
    };
    for (size_t i = 0; i < nmatches; ++i) {
        // matchsize is the caller's row size: a row may carry further fields, provided it begins
        // with a scsipi_inquiry_pattern.
        const auto* row = reinterpret_cast<const scsipi_inquiry_pattern*>(static_cast<const char*>(base) + i * matchsize);
        if (row->type != inqbuf->type || row->removable != inqbuf->removable) continue;
        size_t lv, lp, lr;
        if (!prefix(row->vendor, inqbuf->vendor, &lv) || !prefix(row->product, inqbuf->product, &lp) ||
            !prefix(row->revision, inqbuf->revision, &lr))
            continue;
        // A vendor of 7 characters, a product of 4 and an empty revision score 13. A row with
        // three empty strings scores 2, which still beats the starting 0, so it can serve as a
        // fallback for its type.
        int priority = static_cast<int>(2 + lv + lp + lr);
        if (priority > *bestpriority) {
            *bestpriority = priority;
            best = row;
        }
    }
    return best;
}

// Type 31 is "no device": the probes skip such units, and a type read from a drive's own
// identification may still carry it.
const char* scsipi_dtype(int type) {
    // The index is the type code, so the order is fixed and the name repeated at 10 and 11 has to
    // stay.
    static constexpr const char* names[] = {
        "direct", "sequential", "printer", "processor", "worm", "cdrom", "scanner", "optical",
        "changer", "communication", "graphic arts pre-press", "graphic arts pre-press",
        "storage array", "enclosure services", "simplified direct", "optical card r/w",
        "unknown", "object-based storage",
    };
    if (type == T_NODEVICE) return "no device";
    if (type >= 0 && type < static_cast<int>(sizeof names / sizeof names[0])) return names[type];
    return "unknown";
}

// Blanks (space, NUL, 0xff) go from both ends, but inside the string a NUL or 0xff is escaped. Two
// spaces, A, B, byte 1 and a space become AB\001.
void scsipi_strvis(char* dst, int dlen, const uint8_t* src, int slen) {
    auto blank = [](uint8_t c) { return c == ' ' || c == 0 || c == 0xff; };
    while (slen > 0 && blank(src[0])) {
        ++src;
        --slen;
    }
    while (slen > 0 && blank(src[slen - 1])) --slen;
    // With dlen 0 nothing is written, not even the NUL.
    int room = dlen - 1;                   // the final NUL
    if (room < 0) return;
    for (; slen > 0; ++src, --slen) {
        uint8_t c = *src;
        if (c == '\\') {
            if (room < 2) break;
            *dst++ = '\\';
            *dst++ = '\\';
            room -= 2;
        } else if (c >= 0x20 && c <= 0x7f) {
            if (room < 1) break;
            *dst++ = static_cast<char>(c);
            room -= 1;
        } else {
            // An escape is written whole or the copy stops, so a short buffer never ends in half
            // of one. Byte 0xe9 becomes \351; a destination of 4 * slen + 1 bytes holds any input.
            if (room < 4) break;
            *dst++ = '\\';
            *dst++ = static_cast<char>('0' + ((c >> 6) & 3));
            *dst++ = static_cast<char>('0' + ((c >> 3) & 7));
            *dst++ = static_cast<char>('0' + (c & 7));
            room -= 4;
        }
    }
    *dst = '\0';
}
