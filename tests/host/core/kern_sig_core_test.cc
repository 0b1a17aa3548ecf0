// The file side of a core dump over the in-memory file system: the file is created 0600 or
// reused truncated, the format's writer gets it locked and the accounting flag is set; a
// name that is not the dumping user's own regular file with one link (another owner, a
// second link, a directory, a symbolic link, a FIFO, whose open does not wait for a reader)
// is refused and left as it was; the writer's error comes back, and the file is closed on
// every path. A directory on a file system that takes no core files refuses the dump.
#include "tests/host/fs/vfs/vfs_fixture.h"

#include "core/cred.h"
#include "core/exec.h"
#include "core/file.h"
#include "core/kern_sig.h"
#include "core/proc.h"
#include "fs/vfs/mount.h"
#include "vm/uvm_object.h"

// Files get their VM object without the VM system.
uvm_object* uvn_attach(vnode* vp, uint32_t) { return &vp->v_uobj; }

namespace {

int writer_calls;
int writer_error;
bool writer_saw_locked;
size_t writer_saw_size;

// The format's writer: records what it was given and appends a marker.
int fake_coredump(proc* p, vnode* vp, cred* cr) {
    ++writer_calls;
    writer_saw_locked = VOP_ISLOCKED(vp) != 0;
    writer_saw_size = static_cast<hosted::memnode*>(vp->v_data)->data.size();
    if (writer_error != 0) return writer_error;
    return vn_rdwr(UIO_WRITE, vp, const_cast<char*>("CORE"), 4, 0, UIO_SYSSPACE, IO_NODELOCKED,
                   cr, nullptr, p);
}
constinit execsw fake_execsw = {.es_hdrsz = 0, .es_makecmds = nullptr, .es_probe = nullptr,
                                .es_emul = nullptr, .es_prio = 0, .es_arglen = 0,
                                .es_copyargs = nullptr, .es_setregs = nullptr,
                                .es_coredump = fake_coredump};

class core_file : public ::testing::Test {
protected:
    void SetUp() override {
        env.set_root(fs);
        fs.mkdir("/home");
        env.chdir(fs, "/home");
        writer_calls = 0;
        writer_error = 0;
        saved_execsw = curproc->p_execsw;
        curproc->p_execsw = &fake_execsw;
        curproc->p_acflag = 0;
    }
    void TearDown() override { curproc->p_execsw = saved_execsw; }
public:
    // The node at `path` with `bytes` as its contents.
    hosted::memnode* file_with(const std::string& path, const std::string& bytes) {
        hosted::memnode* n = fs.mkfile(path);
        n->data.assign(bytes.begin(), bytes.end());
        return n;
    }
    hosted::vfs_env env;
    hosted::memfs fs;
protected:
    const execsw* saved_execsw = nullptr;
};

}  // namespace

TEST_F(core_file, new_file_is_made_0600_and_written_locked) {
    ASSERT_EQ(core_dump_to_file(curproc, "prog.core"), 0);
    hosted::memnode* n = fs.node("/home/prog.core");
    ASSERT_NE(n, nullptr) << "made relative to the current directory";
    EXPECT_EQ(n->mode & 07777, 0600u);
    EXPECT_EQ(std::string(n->data.begin(), n->data.end()), "CORE");
    EXPECT_EQ(writer_calls, 1);
    EXPECT_TRUE(writer_saw_locked);
    EXPECT_EQ(n->opens, 0) << "closed again";
    EXPECT_NE(curproc->p_acflag & ACORE, 0);
}

TEST_F(core_file, own_existing_file_is_truncated_first) {
    hosted::memnode* n = file_with("/home/prog.core", "an older, longer core file");
    ASSERT_EQ(core_dump_to_file(curproc, "prog.core"), 0);
    EXPECT_EQ(writer_saw_size, 0u) << "truncated before the writer runs";
    EXPECT_EQ(std::string(n->data.begin(), n->data.end()), "CORE");
    EXPECT_EQ(n->opens, 0);
}

TEST_F(core_file, names_that_are_not_the_users_own_file_are_refused) {
    // Each case makes what the name holds and returns the file that must stay untouched.
    struct refusal_case {
        const char* what;
        std::function<hosted::memnode*(core_file*)> make;
        int want;
    };
    const refusal_case cases[] = {
        {"another user's file",
         [](core_file* t) { hosted::memnode* n = t->file_with("/home/prog.core", "keep me"); n->uid = 5; return n; },
         EINVAL},
        {"a file with a second link",
         [](core_file* t) { hosted::memnode* n = t->file_with("/home/prog.core", "keep me"); n->links = 2; return n; },
         EINVAL},
        {"a directory",
         [](core_file* t) { t->fs.mkdir("/home/prog.core"); return t->file_with("/home/other", "keep me"); },
         EISDIR},
        {"a symbolic link to the user's file",
         [](core_file* t) { t->fs.symlink("/home/prog.core", "/home/other"); return t->file_with("/home/other", "keep me"); },
         EFTYPE},
    };
    for (const refusal_case& c : cases) {
        hosted::memnode* kept = c.make(this);
        writer_calls = 0;
        EXPECT_EQ(core_dump_to_file(curproc, "prog.core"), c.want) << c.what;
        EXPECT_EQ(writer_calls, 0) << c.what;
        EXPECT_EQ(std::string(kept->data.begin(), kept->data.end()), "keep me") << c.what;
        EXPECT_EQ(kept->opens, 0) << c.what;
        EXPECT_EQ(curproc->p_acflag & ACORE, 0) << c.what;
        fs.remove("/home/prog.core");
        if (fs.node("/home/other") != nullptr) fs.remove("/home/other");
    }
}

// A FIFO of the core file's name (anybody may make one in a sticky /tmp) held the dying
// process in its open until a reader came. The open no longer waits: without a reader it
// fails at once; with one, the type check refuses the FIFO before anything is written.
TEST_F(core_file, a_fifo_of_that_name_fails_the_dump_without_waiting) {
    struct fifo_case { const char* what; bool reader; int want; };
    const fifo_case cases[] = {
        {"no reader", false, ENXIO},
        {"a reader holds it open", true, EINVAL},
    };
    for (const fifo_case& c : cases) {
        hosted::memnode* fifo = file_with("/home/prog.core", "");
        fifo->type = VFIFO;
        fifo->uid = 5;
        fifo->mode = 0666;
        bool waited = false;
        fifo->open = [&](int mode) -> int {
            if (!(mode & FNONBLOCK)) {
                waited = true;             // a FIFO's open for writing waits for a reader
                return EINTR;
            }
            return c.reader ? 0 : ENXIO;
        };
        writer_calls = 0;
        EXPECT_EQ(core_dump_to_file(curproc, "prog.core"), c.want) << c.what;
        EXPECT_FALSE(waited) << c.what;
        EXPECT_EQ(writer_calls, 0) << c.what;
        EXPECT_TRUE(fifo->data.empty()) << c.what;
        EXPECT_EQ(fifo->opens, 0) << c.what << ": closed again";
        EXPECT_EQ(fifo->setattrs, 0) << c.what << ": not truncated";
        EXPECT_EQ(curproc->p_acflag & ACORE, 0) << c.what;
        fs.remove("/home/prog.core");
    }
}

TEST_F(core_file, writer_error_is_returned_and_the_file_closed) {
    writer_error = EIO;
    EXPECT_EQ(core_dump_to_file(curproc, "prog.core"), EIO);
    EXPECT_EQ(fs.node("/home/prog.core")->opens, 0);
}

TEST_F(core_file, mount_without_core_files_refuses) {
    EXPECT_EQ(core_dump_cwd_check(curproc), 0);
    fs.mnt.mnt_flag |= MNT_NOCOREDUMP;
    EXPECT_EQ(core_dump_cwd_check(curproc), 1);
    fs.mnt.mnt_flag &= ~MNT_NOCOREDUMP;
}
