// dd: block copies with if= of= bs= ibs= obs= count= skip= seek= and conv=notrunc,sync,
// noerror. Sizes take the suffixes b (512), k, m and g. Reports the records and bytes moved.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "rescue.h"

namespace {

// A size with an optional suffix; false when it is not a number or overflows.
bool parse_size(const char* s, uint64_t* out) {
    // After strtoull, end tells two things: whether any digit was read, and where the suffix
    // starts.
    char* end;
    errno = 0;
    unsigned long long v = strtoull(s, &end, 10);
    if (end == s || errno != 0) return false;
    uint64_t mul = 1;
    switch (*end) {
    case '\0': break;
    case 'b': mul = 512; ++end; break;
    case 'k': mul = 1024; ++end; break;
    case 'm': mul = 1024 * 1024; ++end; break;
    case 'g': mul = 1024ull * 1024 * 1024; ++end; break;
    default: return false;
    }
    // Dividing tests for overflow without causing it, and v != 0 guards that division. For
    // 17179869184g, UINT64_MAX / v is 2^30 - 1, below the multiplier 2^30, so it is refused.
    // Anything after the suffix, as in 4kb, is refused too.
    if (*end != '\0' || (v != 0 && mul > UINT64_MAX / v)) return false;
    *out = v * mul;
    return true;
}

}  // namespace

int dd_main(int argc, char** argv) {
    const char* in_path = nullptr;
    const char* out_path = nullptr;
    // Without count= the limit is UINT64_MAX records, so in practice the end of input stops the
    // copy.
    uint64_t ibs = 512, obs = 512, count = UINT64_MAX, skip = 0, seek = 0;
    bool notrunc = false, sync_pad = false, noerror = false;
    for (int i = 1; i < argc; ++i) {
        char* eq = strchr(argv[i], '=');
        if (eq == nullptr) {
            fprintf(stderr, "dd: %s: not an operand\n", argv[i]);
            return 1;
        }
        size_t klen = static_cast<size_t>(eq - argv[i]);
        const char* v = eq + 1;
        // The key is not terminated at the '=', so both its length and its characters are
        // compared; a prefix such as "i=" does not match "if".
        auto is = [&](const char* k) { return strlen(k) == klen && strncmp(argv[i], k, klen) == 0; };
        bool ok = true;
        if (is("if")) in_path = v;
        else if (is("of")) out_path = v;
        else if (is("bs")) { ok = parse_size(v, &ibs); obs = ibs; }
        else if (is("ibs")) ok = parse_size(v, &ibs);
        else if (is("obs")) ok = parse_size(v, &obs);
        else if (is("count")) ok = parse_size(v, &count);
        else if (is("skip")) ok = parse_size(v, &skip);
        else if (is("seek")) ok = parse_size(v, &seek);
        else if (is("conv")) {
            char buf[64];
            // strtok_r overwrites the commas, so it works on a copy and argv[i] stays intact.
            strlcpy(buf, v, sizeof(buf));
            char* save = nullptr;
            for (char* w = strtok_r(buf, ",", &save); w != nullptr; w = strtok_r(nullptr, ",", &save)) {
                if (strcmp(w, "notrunc") == 0) notrunc = true;
                else if (strcmp(w, "sync") == 0) sync_pad = true;
                else if (strcmp(w, "noerror") == 0) noerror = true;
                else { fprintf(stderr, "dd: unknown conversion %s\n", w); return 1; }
            }
        } else {
            fprintf(stderr, "dd: unknown operand %.*s\n", static_cast<int>(klen), argv[i]);
            return 1;
        }
        if (!ok) {
            fprintf(stderr, "dd: %s: bad number\n", argv[i]);
            return 1;
        }
    }
    // Checked after all operands are read, since a later bs=, ibs= or obs= replaces an earlier
    // one. It also bounds the buffers allocated below.
    if (ibs == 0 || obs == 0 || ibs > 16 * 1024 * 1024 || obs > 16 * 1024 * 1024) {
        fprintf(stderr, "dd: block size must be 1 to 16m\n");
        return 1;
    }
    int in = in_path != nullptr ? open(in_path, O_RDONLY) : 0;
    if (in < 0) return rescue_fail("dd", in_path);
    // Giving seek= suppresses truncation just as notrunc does, so the data before the seek point
    // is kept.
    int out = out_path != nullptr
                  ? open(out_path, O_WRONLY | O_CREAT | (notrunc || seek ? 0 : O_TRUNC), 0666)
                  : 1;
    if (out < 0) return rescue_fail("dd", out_path);
    // skip counts input blocks and seek output blocks: skip=2 with ibs=512 starts at byte 1024.
    if (skip != 0 && lseek(in, static_cast<off_t>(skip * ibs), SEEK_SET) < 0) {
        // Not seekable: read and drop the blocks.
        auto* tmp = static_cast<char*>(malloc(ibs));
        for (uint64_t i = 0; tmp != nullptr && i < skip; ++i)
            if (read(in, tmp, ibs) <= 0) break;
        free(tmp);
    }
    // Output has no fallback like the one for input: if it cannot seek, the copy stops before
    // anything is written.
    if (seek != 0 && lseek(out, static_cast<off_t>(seek * obs), SEEK_SET) < 0)
        return rescue_fail("dd", out_path ? out_path : "stdout");

    auto* buf = static_cast<char*>(malloc(ibs > obs ? ibs : obs));
    auto* obuf = static_cast<char*>(malloc(obs));
    if (buf == nullptr || obuf == nullptr) return rescue_fail("dd", "buffer");
    uint64_t in_full = 0, in_part = 0, out_full = 0, out_part = 0, bytes = 0;
    uint64_t held = 0;                     // bytes waiting in obuf
    int status = 0;
    // Writes from the front of obuf. With all false it stops once less than one output block is
    // held; with all true it also drains the short tail. False means a write failed, with errno
    // set for the caller's message.
    auto flush_out = [&](bool all) {
        while (held >= obs || (all && held > 0)) {
            uint64_t n = held >= obs ? obs : held;
            ssize_t w = write(out, obuf, n);
            if (w < 0 && errno == EINTR) continue;
            // A raw disk takes nothing at the end of its partition.
            if (w == 0) errno = ENOSPC;
            if (w <= 0) return false;
            // A short write counts as a partial record and its remainder stays queued. With
            // obs=512, a write that takes 200 leaves 312 bytes, which wait for more input unless
            // all is set.
            if (static_cast<uint64_t>(w) == obs) ++out_full;
            else ++out_part;
            bytes += static_cast<uint64_t>(w);
            // Source and destination can overlap, so memcpy would not do here.
            memmove(obuf, obuf + w, held - static_cast<uint64_t>(w));
            held -= static_cast<uint64_t>(w);
        }
        return true;
    };
    for (uint64_t rec = 0; rec < count; ++rec) {
        ssize_t n = read(in, buf, ibs);
        // The decrement cancels the loop's increment, so an interrupted read does not use up
        // count. At rec 0 the unsigned value wraps and comes back to 0.
        if (n < 0 && errno == EINTR) { --rec; continue; }
        if (n < 0) {
            // status keeps this failure even when noerror lets the copy go on, so a later success
            // does not hide it.
            status = rescue_fail("dd", in_path ? in_path : "stdin");
            if (!noerror) break;
            // With sync a failed block becomes a block of zeros; skip past it either way.
            lseek(in, static_cast<off_t>(ibs), SEEK_CUR);
            // Without sync nothing is output for the failed block, so later data moves up by one
            // block. The block still counts against count=.
            if (!sync_pad) continue;
            // Zero length sends the block through the padding below, which fills all of it with
            // zeros; it is counted as a partial input record.
            n = 0;
        } else if (n == 0) {
            break;
        }
        if (static_cast<uint64_t>(n) == ibs) ++in_full;
        else ++in_part;
        // With ibs=512, a read of 100 bytes gets 412 zeros. buf is at least ibs long, so the
        // padding fits.
        if (sync_pad && static_cast<uint64_t>(n) < ibs) {
            memset(buf + n, 0, ibs - static_cast<uint64_t>(n));
            n = static_cast<ssize_t>(ibs);
        }
        // Move the block into the output buffer, writing each full output block.
        uint64_t off = 0;
        // Input and output block sizes are independent. With ibs=512 and obs=300, the first record
        // fills one output block and leaves 212 bytes held; the next record then supplies 88 to
        // complete the second. A successful flush leaves held below obs, so k is never 0 here.
        while (off < static_cast<uint64_t>(n)) {
            uint64_t k = obs - held;
            if (k > static_cast<uint64_t>(n) - off) k = static_cast<uint64_t>(n) - off;
            memcpy(obuf + held, buf + off, k);
            held += k;
            off += k;
            if (!flush_out(false)) {
                status = rescue_fail("dd", out_path ? out_path : "stdout");
                // Leaves both loops and skips the final flush, but the record counts are still
                // printed.
                goto done;
            }
        }
    }
    // This also runs after a read error ended the loop, so data already read still reaches the
    // output.
    if (!flush_out(true)) status = rescue_fail("dd", out_path ? out_path : "stdout");
done:
    fprintf(stderr, "%llu+%llu records in\n%llu+%llu records out\n%llu bytes transferred\n",
            static_cast<unsigned long long>(in_full), static_cast<unsigned long long>(in_part),
            static_cast<unsigned long long>(out_full), static_cast<unsigned long long>(out_part),
            static_cast<unsigned long long>(bytes));
    // close can report a write error that came late; it becomes the status only if nothing failed
    // earlier.
    if (out != 1 && close(out) < 0 && status == 0) status = rescue_fail("dd", out_path);
    return status;
}
