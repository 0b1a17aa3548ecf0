// Self-tests of the memory disk on the real machine: the built-in image read through the
// strategy routine.
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "dev/md/md.h"
#include "tests/kernel/ktest.h"
#include "ufs/fs.h"

namespace {
alignas(16) char md_ktest_buf[SBSIZE];

// Reads `bytes` bytes at `sector` of unit 0's root partition; the finished buffer.
buf md_ktest_read(daddr_t sector, int32_t bytes) {
    buf b{};
    b.b_dev = dev_make(MD_BLOCK_MAJOR, 0);
    b.b_flags = B_BUSY | B_READ;
    b.b_blkno = sector;
    b.b_bcount = bytes;
    b.b_data = md_ktest_buf;
    mdstrategy(&b);
    return b;
}
}  // namespace

KTEST(md_root_superblock) {
    KTEST_CHECK(md_unit_count >= 1 && md_units[0] != nullptr);
    if (md_units[0] == nullptr) return;
    KTEST_CHECK(mdsize(dev_make(MD_BLOCK_MAJOR, 0)) == 2880);
    buf b = md_ktest_read(SBOFF / DEV_BSIZE, SBSIZE);
    KTEST_CHECK((b.b_flags & (B_DONE | B_ERROR)) == B_DONE);
    KTEST_CHECK(b.b_resid == 0);
    fs_superblock fs;
    memcpy(&fs, md_ktest_buf, sizeof fs);
    printf("md0: superblock magic 0x%x, %d fragments of %d bytes\n", fs.fs_magic, fs.fs_size, fs.fs_fsize);
    KTEST_CHECK(fs.fs_magic == FS_MAGIC);
    KTEST_CHECK(int64_t(fs.fs_size) * fs.fs_fsize == int64_t(md_root_size));
    // The group block, through the same path.
    b = md_ktest_read(fsbtodb(&fs, cgtod(&fs, 0)), fs.fs_cgsize);
    KTEST_CHECK((b.b_flags & (B_DONE | B_ERROR)) == B_DONE);
    const cg* c = reinterpret_cast<const cg*>(md_ktest_buf);
    KTEST_CHECK(c->cg_magic == CG_MAGIC);
    // A read starting at the end of the image comes back empty, without an error.
    b = md_ktest_read(2880, 512);
    KTEST_CHECK((b.b_flags & (B_DONE | B_ERROR)) == B_DONE && b.b_resid == 512);
}
