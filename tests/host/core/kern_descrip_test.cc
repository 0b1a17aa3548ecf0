// Descriptor tables and open files: growth and copies, the system table's limit, dup and
// close, close on exec, fcntl, the last close waiting for users, the standard descriptors of
// set-id programs and the descriptor device.
#include "tests/host/core/file_fixture.h"

#include "core/file_deps.h"
#include "core/lib/libkern.h"
#include "sys/fcntl.h"
#include "sys/ioctl.h"

namespace {
// Stands in for the "/dev/null" vnode: every operation (the unlock after the open) succeeds.
int fake_op(void*) { return 0; }
// The table is indexed by operation, and a slot left out of this list would be a null pointer to
// call through.
vop_t fake_ops[VOP_COUNT] = {fake_op, fake_op, fake_op, fake_op, fake_op, fake_op, fake_op,
    fake_op, fake_op, fake_op, fake_op, fake_op, fake_op, fake_op, fake_op, fake_op, fake_op,
    fake_op, fake_op, fake_op, fake_op, fake_op, fake_op, fake_op, fake_op, fake_op, fake_op,
    fake_op, fake_op, fake_op, fake_op, fake_op, fake_op, fake_op, fake_op, fake_op, fake_op,
    fake_op, fake_op, fake_op, fake_op, fake_op, fake_op, fake_op, fake_op, fake_op, fake_op,
    fake_op, fake_op};
// Built by a lambda because the use count is reached through an accessor, which a plain
// initializer cannot set.
vnode fake_vnode = [] {
    vnode v{};
    v.v_op = fake_ops;
    v.v_usecount() = 1000;                 // the closes only ever drop uses of a busy vnode
    return v;
}();
// Both are globals that outlive a test, so a test that relies on them sets them first.
int devnull_opens;
int devnull_error;
}  // namespace

// Takes the place of the kernel's open by path. The count rises before the error check, so failed
// opens count too, and on failure vpp is left unwritten.
int vn_open_path(const char* path, int fmode, proc*, vnode** vpp) {
    EXPECT_STREQ(path, "/dev/null");
    EXPECT_EQ(fmode, FREAD | FWRITE);
    ++devnull_opens;
    if (devnull_error != 0) return devnull_error;
    *vpp = reinterpret_cast<vnode*>(&fake_vnode);
    return 0;
}

using descriptors = file_world;

// The second argument of make is the process's descriptor limit; 1000 keeps it out of the way of
// the 101 opens.
TEST_F(descriptors, table_grows_20_50_100_200) {
    proc* p = make(30, 1000);
    std::vector<int> sizes;
    for (int i = 0; i < 101; ++i) {
        EXPECT_EQ(open_file(p), i);
        // Notes a size only when it changes: 20 at descriptor 0, 50 at 20, 100 at 50 and 200 at
        // 100.
        if (sizes.empty() || sizes.back() != p->p_fd->fd_nfiles) sizes.push_back(p->p_fd->fd_nfiles);
    }
    EXPECT_EQ(sizes, (std::vector<int>{20, 50, 100, 200}));
    EXPECT_EQ(p->p_fd->fd_lastfile, 100);
    // The grown table kept every file and descriptor flag.
    for (int i = 0; i < 101; ++i) EXPECT_NE(slot(p, i), nullptr);
}

TEST_F(descriptors, copy_is_sized_to_the_used_part) {
    struct copy_case { int last; int want_size; bool builtin; };
    // The size follows the highest descriptor in use: last 30 means 31 slots, too many for 20, so
    // 50; last 15 fits the 20 slots built into the table.
    constexpr copy_case cases[] = {{30, 50, false}, {60, 100, false}, {15, 20, true}, {150, 200, false}};
    for (const auto& c : cases) {
        proc* p = make(31 + c.last, 1000);
        // Opening 151 files first brings the source table to 200 in each case, so a copy that took
        // over the source's size would fail the smaller cases.
        for (int i = 0; i <= 150; ++i) (void)open_file(p);
        ASSERT_EQ(p->p_fd->fd_nfiles, 200);
        // Closing from the top down lowers fd_lastfile step by step until it rests on c.last.
        for (int i = 150; i > c.last; --i) ASSERT_EQ(fd_release(p, i), 0);
        ASSERT_EQ(p->p_fd->fd_lastfile, c.last);
        filedesc* copy = fdtable_copy(p);
        EXPECT_EQ(copy->fd_nfiles, c.want_size) << c.last;
        // When the pointer equals the table's own built-in array, nothing was allocated for the
        // slots.
        EXPECT_EQ(copy->fd_ofiles == copy->fd_dfiles, c.builtin) << c.last;
        EXPECT_EQ(copy->fd_lastfile, c.last);
        EXPECT_EQ(copy->fd_refcnt, 1);
        EXPECT_EQ(copy->fd_ofiles[c.last], slot(p, c.last));
        // The copy shares the open files and takes a reference on each, hence 2 here and 1 again
        // once the copy is freed.
        EXPECT_EQ(slot(p, 0)->f_count, 2u);
        proc* q = make(500 + c.last);
        // The table q was made with has to go before its pointer is overwritten, or it would leak.
        fdtable_free(q);
        q->p_fd = copy;
        fdtable_free(q);                    // drops the copy's references again
        EXPECT_EQ(slot(p, 0)->f_count, 1u);
    }
}

TEST_F(descriptors, full_system_table_reports_and_fails_with_23) {
    proc* p = make(32);
    // Counted from the files already open, this leaves room for exactly two more.
    maxfiles = nfiles + 2;
    (void)open_file(p);
    (void)open_file(p);
    hosted::console_clear();
    file* fp = nullptr;
    int fd = -1;
    EXPECT_EQ(file_alloc(p, &fp, &fd), ENFILE);
    EXPECT_EQ(fp, nullptr);
    EXPECT_THAT(hosted::console_text(), ::testing::HasSubstr("file: table is full - increase kern.maxfiles or MAXFILES\n"));
    // The failed call must not leave a descriptor taken: 0 and 1 are still the last ones.
    EXPECT_EQ(p->p_fd->fd_lastfile, 1);
    // The process limit: EMFILE.
    maxfiles = saved_maxfiles;
    // Here the system table has room again and the process's own limit of 2 is what refuses, so
    // the error differs.
    proc* q = make(33, 2);
    (void)open_file(q);
    (void)open_file(q);
    EXPECT_EQ(file_alloc(q, &fp, &fd), EMFILE);
}

TEST_F(descriptors, last_slots_of_the_system_table_are_roots) {
    proc* user = make(35);
    user->p_cred->pc_ucred->cr_uid = 1000;
    proc* root = make(36);
    // The user fills what is not reserved; the table's end is still root's.
    maxfiles = nfiles + 3 + file_reserve_root;
    // With n files open the limit is n + 3 + file_reserve_root, so three opens bring the user
    // exactly to the reserve.
    for (int i = 0; i < 3; ++i) (void)open_file(user);
    hosted::console_clear();
    file* fp = nullptr;
    int fd = -1;
    EXPECT_EQ(file_alloc(user, &fp, &fd), ENFILE) << "the user has reached root's reserve";
    EXPECT_THAT(hosted::console_text(), ::testing::HasSubstr("file: table is full"));
    EXPECT_EQ(user->p_fd->fd_lastfile, 2);
    // A close gives the user its own slot back, and only that.
    ASSERT_EQ(fd_release(user, 0), 0);
    EXPECT_EQ(open_file(user), 0);
    EXPECT_EQ(file_alloc(user, &fp, &fd), ENFILE);
    // Root's opens use up the reserve one by one; the next request then fails for root as well.
    for (int i = 0; i < file_reserve_root; ++i) (void)open_file(root);
    EXPECT_EQ(root->p_fd->fd_lastfile, file_reserve_root - 1) << "root has the whole reserve";
    EXPECT_EQ(file_alloc(root, &fp, &fd), ENFILE) << "and no more";
}

TEST_F(descriptors, dup_and_dup2) {
    proc* p = make(34);
    int a = open_file(p), b = open_file(p);
    file* fa = slot(p, a);
    file* fb = slot(p, b);
    int32_t rv[2] = {-1, -1};
    // Onto itself: nothing changes.
    sys_dup2_args self{a, a};
    EXPECT_EQ(sys_dup2(p, &self, rv), 0);
    EXPECT_EQ(rv[0], a);
    // Had the call taken a reference for the duplicate, the count would be 2 and the file would
    // never see its last close.
    EXPECT_EQ(fa->f_count, 1u);
    // Onto an open descriptor: installed first, then the old file closed.
    p->p_fd->fd_ofileflags[a] = UF_EXCLOSE;
    sys_dup2_args over{a, b};
    EXPECT_EQ(sys_dup2(p, &over, rv), 0);
    EXPECT_EQ(rv[0], b);
    EXPECT_EQ(slot(p, b), fa);
    EXPECT_EQ(fa->f_count, 2u);
    EXPECT_EQ(p->p_fd->fd_ofileflags[b], 0) << "a duplicate never inherits close-on-exec";
    // Descriptor b held the last reference to its old file, so replacing it reaches the file's
    // close operation once.
    EXPECT_EQ(scripted.closes, 1);
    (void)fb;
    // Far beyond the table: it grows to hold the descriptor.
    sys_dup2_args far{a, 70};
    EXPECT_EQ(sys_dup2(p, &far, rv), 0);
    EXPECT_EQ(rv[0], 70);
    // Descriptor 70 needs 71 slots; of the sizes 20, 50, 100 and 200 the first that holds them is
    // 100.
    EXPECT_EQ(p->p_fd->fd_nfiles, 100);
    EXPECT_EQ(p->p_fd->fd_lastfile, 70);
    // Bad descriptors: negative, beyond the limit, closed.
    for (auto args : {sys_dup2_args{a, -1}, sys_dup2_args{a, 1000}, sys_dup2_args{5, 6}})
        EXPECT_EQ(sys_dup2(p, &args, rv), EBADF);
    sys_dup_args d{a};
    EXPECT_EQ(sys_dup(p, &d, rv), 0);
    // 0 and 1 are taken and 70 lies far above, so the search from the bottom finds 2.
    EXPECT_EQ(rv[0], 2) << "the lowest free descriptor";
    sys_dup_args bad{-3};
    EXPECT_EQ(sys_dup(p, &bad, rv), EBADF);
    // Calls that look up a file hold it while they work; zero shows that the successful and the
    // failed ones alike let go of it.
    EXPECT_EQ(fa->f_usecount, 0);
}

TEST_F(descriptors, close_updates_marks_and_close_on_exec) {
    proc* p = make(35);
    for (int i = 0; i < 4; ++i) (void)open_file(p);
    sys_close_args c{1};
    EXPECT_EQ(sys_close(p, &c, nullptr), 0);
    EXPECT_EQ(sys_close(p, &c, nullptr), EBADF);
    // The free mark moves down to the closed slot, where the next search for a descriptor begins.
    EXPECT_EQ(p->p_fd->fd_freefile, 1);
    int32_t rv[2];
    sys_fcntl_args set{2, F_SETFD, FD_CLOEXEC};
    EXPECT_EQ(sys_fcntl(p, &set, rv), 0);
    sys_fcntl_args get{2, F_GETFD, 0};
    EXPECT_EQ(sys_fcntl(p, &get, rv), 0);
    EXPECT_EQ(rv[0], 1);
    sys_fcntl_args set3{3, F_SETFD, FD_CLOEXEC};
    EXPECT_EQ(sys_fcntl(p, &set3, rv), 0);
    // Closing descriptor 1 has already been counted; from here only the exec closes should show.
    scripted.closes = 0;
    fd_close_on_exec(p);
    // Descriptors 2 and 3 carry the flag; 1 is already closed and 0 is unmarked.
    EXPECT_EQ(scripted.closes, 2);
    EXPECT_NE(slot(p, 0), nullptr);
    // With 1, 2 and 3 gone the last-used mark must fall all the way from 3 to 0, not just by one.
    EXPECT_EQ(p->p_fd->fd_lastfile, 0);
    EXPECT_EQ(open_file(p), 1);
}

TEST_F(descriptors, fcntl_flags_and_owner) {
    proc* p = make(36);
    int ro = open_file(p, FREAD);
    int32_t rv[2] = {-1, -1};
    sys_fcntl_args getfl{ro, F_GETFL, 0};
    EXPECT_EQ(sys_fcntl(p, &getfl, rv), 0);
    // O_RDONLY is 0 and rv began at -1, so this also proves that the result was written.
    EXPECT_EQ(rv[0], O_RDONLY);
    // Non-blocking: the file's fcntl slot first, then its ioctl slot with each bit.
    sys_fcntl_args setfl{ro, F_SETFL, O_NONBLOCK};
    EXPECT_EQ(sys_fcntl(p, &setfl, rv), 0);
    EXPECT_EQ(slot(p, ro)->f_flag, FREAD | FNONBLOCK);
    ASSERT_EQ(scripted.calls.size(), 3u);
    EXPECT_EQ(scripted.calls[0].op, "fcntl");
    EXPECT_EQ(scripted.calls[0].value, FNONBLOCK);
    EXPECT_EQ(scripted.calls[1].com, FIONBIO);
    EXPECT_EQ(scripted.calls[1].value, FNONBLOCK);
    EXPECT_EQ(scripted.calls[2].com, FIOASYNC);
    EXPECT_EQ(scripted.calls[2].value, 0);
    // A file that refuses asynchronous mode ends up blocking again.
    scripted = {};
    scripted.ioctl_answer = EOPNOTSUPP;
    // The scripted error applies to this one command, so the FIONBIO call before it still
    // succeeds.
    scripted.refuse_com = FIOASYNC;
    sys_fcntl_args async{ro, F_SETFL, O_NONBLOCK | O_ASYNC};
    EXPECT_EQ(sys_fcntl(p, &async, rv), EOPNOTSUPP);
    EXPECT_EQ(slot(p, ro)->f_flag, FREAD | FASYNC);
    // The fcntl slot, FIONBIO on, the refused FIOASYNC, and then FIONBIO once more with 0 to undo
    // the second call.
    ASSERT_EQ(scripted.calls.size(), 4u);
    EXPECT_EQ(scripted.calls[3].com, FIONBIO);
    EXPECT_EQ(scripted.calls[3].value, 0);
    // Owner of a non-socket: a process id names its group, negated through the terminal pair.
    scripted = {};
    // 36 is p's own process id, so the group expected below is p's.
    sys_fcntl_args own{ro, F_SETOWN, 36};
    EXPECT_EQ(sys_fcntl(p, &own, rv), 0);
    ASSERT_EQ(scripted.calls.size(), 1u);
    EXPECT_EQ(scripted.calls[0].com, TIOCSPGRP);
    EXPECT_EQ(scripted.calls[0].value, p->p_pgrp->pg_id);
    sys_fcntl_args nobody{ro, F_SETOWN, 9999};
    EXPECT_EQ(sys_fcntl(p, &nobody, rv), ESRCH);
    // The owner gets SIGIO: an ordinary user may not name another user's process.
    scripted = {};
    hosted::proc_make(40, 2000);
    // Kept so that the calls after the permission check run with the original identity again.
    const uid_t uid = p->p_cred->pc_ucred->cr_uid;
    p->p_cred->pc_ucred->cr_uid = 1000;
    // The real id changes along with the effective one, so neither leaves p any privilege over
    // process 40, which belongs to uid 2000.
    p->p_cred->p_ruid = 1000;
    sys_fcntl_args other{ro, F_SETOWN, 40};
    EXPECT_EQ(sys_fcntl(p, &other, rv), EPERM);
    // The refusal comes before the file's ioctl slot is reached, so no owner has been set.
    EXPECT_TRUE(scripted.calls.empty());
    p->p_cred->pc_ucred->cr_uid = uid;
    p->p_cred->p_ruid = uid;
    sys_fcntl_args bad{ro, 10, 0};
    EXPECT_EQ(sys_fcntl(p, &bad, rv), EINVAL);
    // F_DUPFD gives the lowest free descriptor that is not below its argument.
    sys_fcntl_args dupfd{ro, F_DUPFD, 5};
    EXPECT_EQ(sys_fcntl(p, &dupfd, rv), 0);
    EXPECT_EQ(rv[0], 5);
    sys_fcntl_args dupneg{ro, F_DUPFD, static_cast<uint32_t>(-1)};
    // A negative minimum is a bad argument, EINVAL, while a negative descriptor given to dup is
    // EBADF.
    EXPECT_EQ(sys_fcntl(p, &dupneg, rv), EINVAL);
    EXPECT_EQ(slot(p, ro)->f_usecount, 0);
}

TEST_F(descriptors, last_close_waits_for_other_users) {
    proc* a = make(37);
    proc* b = hosted::proc_make(38);
    int fd = open_file(a);
    file* fp = slot(a, fd);
    int chan = 0;
    bool released = false;
    // b is in the middle of an operation on the file when a closes it.
    hosted::proc_spawn(b, [&] {
        // This hold is what the closing process has to wait for.
        file_use(fp);
        (void)timed_sleep(&chan, PWAIT, "inop", 0, nullptr);
        released = true;
        file_unuse(fp, b);
    });
    // Lets b run until it sleeps with the file in use. Were a started first, its close would find
    // no other user and would not wait.
    hosted::sched_run();
    int close_error = -1;
    hosted::proc_spawn(a, [&] {
        sys_close_args c{fd};
        close_error = sys_close(a, &c, nullptr);
    });
    hosted::sched_run();
    EXPECT_EQ(a->p_stat, SSLEEP);
    EXPECT_STREQ(a->p_wmesg, "closef");
    // The descriptor is already gone, but the file's own close operation must not run while b is
    // still inside the file.
    EXPECT_EQ(scripted.closes, 0);
    EXPECT_EQ(fd_getfile(a->p_fd, fd), nullptr) << "a file being closed is invisible";
    // Wakes b, whose file_unuse in turn lets the sleeping close go on; the single scheduler run
    // below carries both to their end.
    wakeup(&chan);
    hosted::sched_run();
    EXPECT_TRUE(released);
    EXPECT_EQ(close_error, 0);
    EXPECT_EQ(scripted.closes, 1);
}

TEST_F(descriptors, std_descriptors_of_set_id_programs) {
    proc* parent = make(39);
    strcpy(parent->p_comm, "sh");
    proc* p = make(40);
    p->p_pptr = parent;
    strcpy(p->p_comm, "su");
    (void)open_file(p);                     // 0 open, 1 and 2 closed
    devnull_opens = 0;
    devnull_error = 0;
    EXPECT_EQ(fd_check_std(p), 0);
    // A single open serves descriptor 1, and 2 becomes a further reference to the same file, which
    // accounts for the count of 2 below.
    EXPECT_EQ(devnull_opens, 1);
    ASSERT_NE(slot(p, 1), nullptr);
    EXPECT_EQ(slot(p, 1), slot(p, 2)) << "one /dev/null file for both";
    EXPECT_EQ(slot(p, 1)->f_count, 2u);
    EXPECT_EQ(slot(p, 1)->f_flag, FREAD | FWRITE);
    EXPECT_EQ(slot(p, 1)->f_data, &fake_vnode);
    EXPECT_EQ(slot(p, 1)->f_iflags, 0);
    EXPECT_THAT(hosted::console_text(),
                ::testing::HasSubstr("set{u,g}id pid 40 (su) was invoked by uid 0 ppid 39 (sh) with fd 1,2 closed\n"));
    // Nothing closed: nothing opened, nothing logged.
    hosted::console_clear();
    EXPECT_EQ(fd_check_std(p), 0);
    EXPECT_EQ(devnull_opens, 1);
    EXPECT_EQ(hosted::console_text(), "");
    // The open fails: its error, and the descriptor is free again.
    proc* q = make(41);
    q->p_pptr = parent;
    devnull_error = ENOENT;
    // Taken before the failing call, to show that the file allocated for the open is given back
    // along with its descriptor.
    int before = nfiles;
    EXPECT_EQ(fd_check_std(q), ENOENT);
    EXPECT_EQ(slot(q, 0), nullptr);
    EXPECT_EQ(q->p_fd->fd_lastfile, -1);
    EXPECT_EQ(nfiles, before);
}

TEST_F(descriptors, descriptor_device_duplicates_or_moves) {
    proc* p = make(42);
    for (int i = 0; i < 3; ++i) (void)open_file(p);
    // Opened for reading alone, so that the read-write duplicate further down has something to be
    // refused for.
    int three = open_file(p, FREAD);
    // The device's open always ends in an error here: ENODEV tells the caller to duplicate the
    // descriptor, whose number (the minor, 3) waits in p_dupfd.
    EXPECT_EQ(fdescopen(dev_make(22, 3), FREAD | FWRITE, 0, p), ENODEV);
    EXPECT_EQ(p->p_dupfd, 3);
    // The open allocated descriptor 4 for its own file.
    file* own;
    int indx;
    ASSERT_EQ(file_alloc(p, &own, &indx), 0);
    // file_alloc hands the file over already in use; this drops that hold.
    file_unuse(own, p);
    // A duplicate may not widen access. The refusal leaves the slot as it was, so the same indx
    // can be tried again below.
    EXPECT_EQ(fd_dup_on_open(p, indx, three, FREAD | FWRITE, ENODEV), EACCES);
    EXPECT_EQ(fd_dup_on_open(p, indx, three, FREAD, EIO), EIO) << "other errors pass unchanged";
    EXPECT_EQ(fd_dup_on_open(p, indx, three, FREAD, ENODEV), 0);
    EXPECT_EQ(slot(p, indx), slot(p, three));
    EXPECT_EQ(slot(p, three)->f_count, 2u);
    EXPECT_EQ(fd_dup_on_open(p, indx, 9, FREAD, ENODEV), EBADF);
    file_free(own);                          // what sys_open does with its unused file
    // Move: the file changes descriptors.
    file* moved = slot(p, 2);
    ASSERT_EQ(file_alloc(p, &own, &indx), 0);
    file_unuse(own, p);
    // ENXIO asks for a move where ENODEV asked for a duplicate: the source slot is emptied instead
    // of gaining a reference.
    EXPECT_EQ(fd_dup_on_open(p, indx, 2, FREAD, ENXIO), 0);
    EXPECT_EQ(slot(p, indx), moved);
    EXPECT_EQ(slot(p, 2), nullptr);
    file_free(own);
}

TEST_F(descriptors, flock_needs_a_vnode) {
    proc* p = make(43);
    int sock = open_file(p, FREAD | FWRITE, DTYPE_SOCKET);
    sys_flock_args f{sock, LOCK_EX};
    EXPECT_EQ(sys_flock(p, &f, nullptr), EOPNOTSUPP);
    int v = open_file(p);
    sys_flock_args none{v, 0};
    // An operation with neither a lock nor an unlock bit is refused even on a vnode.
    EXPECT_EQ(sys_flock(p, &none, nullptr), EINVAL);
    int32_t rv[2];
    sys_fpathconf_args pc{sock, 6};
    EXPECT_EQ(sys_fpathconf(p, &pc, rv), 0);
    EXPECT_EQ(rv[0], 512);
}

TEST_F(descriptors, exec_unshares_before_closing) {
    proc* p = make(44);
    // Made without tables of its own, because q receives p's through the two share calls.
    proc* q = hosted::proc_make(45);
    for (int i = 0; i < 3; ++i) (void)open_file(p);
    p->p_fd->fd_ofileflags[1] = UF_EXCLOSE;
    fdtable_share(p, q);
    cwd_share(p, q);
    EXPECT_EQ(p->p_fd->fd_refcnt, 2);
    // q executes: it gets its own tables, and only its copy loses descriptor 1.
    fd_close_on_exec(q);
    EXPECT_NE(q->p_fd, p->p_fd);
    EXPECT_NE(q->p_cwdi, p->p_cwdi);
    EXPECT_EQ(p->p_fd->fd_refcnt, 1);
    EXPECT_EQ(p->p_cwdi->cwdi_refcnt, 1);
    EXPECT_EQ(q->p_cwdi->cwdi_cmask, CMASK);
    EXPECT_EQ(q->p_fd->fd_ofiles[1], nullptr);
    // The private copy raised this count to 2, and closing q's descriptor 1 brought it back;
    // descriptor 0, not marked, stays at 2.
    EXPECT_EQ(slot(p, 1)->f_count, 1u);
    EXPECT_EQ(slot(p, 0)->f_count, 2u);
    EXPECT_EQ(scripted.closes, 0) << "p still has every file open";
    fdtable_free(q);
    cwd_free(q);
    // Freeing q's table drops the remaining references of the copy, leaving p as sole holder.
    EXPECT_EQ(slot(p, 0)->f_count, 1u);
}
