// The execve driver: the exec switch, the common file check, argument and environment copy
// into the exec map's argument buffer, the new user stack, the point of no return and both
// cleanup paths, set-id handling.
//
// Rules:
// - Process context; sleeps in file I/O, in uvm_km_valloc_wait (exec map full) and in malloc.
// - P_INEXEC is set from the start to the end of every path.
// - The vnode is locked only inside exec_check and while closing; it stays open, referenced
//   and unlocked between them, and its reference continues as the text vnode after success.
#include "core/exec.h"

#include "arch/i386/user_access.h"
#include "core/emul.h"
#include "core/file.h"
#include "core/filedesc.h"
#include "core/hooks.h"
#include "core/kern_clock.h"
#include "core/kern_exit.h"
#include "core/kern_sig.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "core/param.h"
#include "core/proc.h"
#include "core/resource.h"
#include "core/sleep.h"
#include "vm/uvm_km.h"
#include "vm/uvm_map.h"
#include "vm/uvm_object.h"
#include "vm/uvm_param.h"

namespace {
// Tried in this order. The script entry has no emulation and no argument-copy routine, so a script
// that matches must leave EXEC_HAS_FORMAT set and ep_es on its interpreter's format, because
// sys_execve uses both fields.
constexpr const execsw* execsw_table[] = {&execsw_script, &execsw_aout, &execsw_elf32};
constexpr int execsw_count = sizeof(execsw_table) / sizeof(execsw_table[0]);

cred* proc_cred(proc* p) { return p->p_cred->pc_ucred; }

// Locks, closes and releases the image's vnode: the end of every path once it was opened.
void exec_close_vnode(vnode* vp, cred* cr, proc* p) {
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    (void)VOP_CLOSE(vp, FREAD, cr, p);
    // Drops the lock and the reference from the look-up together, so the vnode may be gone unless
    // someone else holds it.
    vput(vp);
}

void exec_free_fa(char** fa) {
    for (char** s = fa; *s != nullptr; ++s) free(*s, M_EXEC);
    free(fa, M_EXEC);
}

constexpr uint32_t align4(uint32_t v) { return (v + 3) & ~3u; }

// Copies the strings of a user vector into the argument buffer at *dp (with `left` bytes of
// room), counting them. 0, E2BIG, EFAULT.
int exec_copy_vector(uint32_t uvec, bool skip_first, char** dp, uint32_t* left, int32_t* count) {
    if (skip_first) uvec += 4;
    for (;; uvec += 4) {
        uint32_t sp;
        int error = copy_from_user(reinterpret_cast<const void*>(uintptr_t(uvec)), &sp, 4);
        if (error != 0) return error;
        if (sp == 0) return 0;
        // The length includes the terminating zero, so the strings lie back to back and dp always
        // points at the next free byte.
        size_t len = 0;
        error = copy_string_from_user(reinterpret_cast<const void*>(uintptr_t(sp)), *dp, *left,
                                      &len);
        // A string longer than the room left means that the arguments as a whole are too big.
        if (error == ENAMETOOLONG) return E2BIG;
        if (error != 0) return error;
        *dp += len;
        *left -= static_cast<uint32_t>(len);
        ++*count;
    }
}

// The abort after the point of no return: the old image is gone, so the process ends as if
// killed by SIGABRT, with the error in the status.
[[noreturn]] void exec_abort(proc* p, exec_package* pack, vaddr_t argp, cred* cr, int error) {
    p->p_flag &= ~P_INEXEC;
    uvm_deallocate(&p->p_vmspace->map, 0, USER_SPACE_END);
    if (pack->ep_emul_arg != nullptr) {
        free(pack->ep_emul_arg, M_TEMP);
        pack->ep_emul_arg = nullptr;
    }
    // Does nothing if sys_execve has already released the set, since evs_cnt is then zero.
    exec_cmdset_release(&pack->ep_vmcmds);
    namei_pnbuf_put(pack->ep_ndp->ni_cnd.cn_pnbuf);
    exec_close_vnode(pack->ep_vp, cr, p);
    uvm_km_free_wakeup(exec_map, argp, EXEC_ARG_MAX);
    free(pack->ep_hdr, M_EXEC);
    cred_release(cr);
    process_exit(p, w_exitcode(error, SIGABRT));
}
}  // namespace

const execsw* const* execsw_list;
int nexecs;
uint32_t exec_maxhdrsz;

void exec_init() {
    auto** list = static_cast<const execsw**>(malloc(sizeof(execsw_table), M_EXEC, 0));
    exec_maxhdrsz = 0;
    for (int i = 0; i < execsw_count; ++i) {
        list[i] = execsw_table[i];
        // The largest header size becomes the read length, so one read of the file's start serves
        // all formats.
        if (list[i]->es_hdrsz > exec_maxhdrsz) exec_maxhdrsz = list[i]->es_hdrsz;
    }
    execsw_list = list;
    nexecs = execsw_count;
}

// ---- Command sets.

void exec_cmdset_grow(exec_vmcmd_set* evsp) {
    // Capacity goes 9, 18, 36 and so on. The commands move to a new block, so a pointer to one
    // does not survive the next new_vmcmd.
    uint32_t ncnt = evsp->evs_cnt == 0 ? 9 : evsp->evs_cnt * 2;
    auto* ncmds = static_cast<exec_vmcmd*>(malloc(ncnt * sizeof(exec_vmcmd), M_EXEC, 0));
    if (evsp->evs_cnt != 0) {
        memcpy(ncmds, evsp->evs_cmds, evsp->evs_used * sizeof(exec_vmcmd));
        free(evsp->evs_cmds, M_EXEC);
    }
    evsp->evs_cmds = ncmds;
    evsp->evs_cnt = ncnt;
}

void new_vmcmd(exec_vmcmd_set* evsp, int (*proc)(struct proc*, exec_vmcmd*), uint32_t len,
               uint32_t addr, vnode* vp, uint32_t offset, uint32_t prot, uint32_t flags) {
    if (evsp->evs_used >= evsp->evs_cnt) exec_cmdset_grow(evsp);
    exec_vmcmd* vcp = &evsp->evs_cmds[evsp->evs_used++];
    *vcp = {proc, len, addr, vp, offset, prot, flags};
    // Each command holds its own vnode reference until exec_cmdset_release.
    if (vp != nullptr) vref(vp);
}

// Follows the same base rule as the loop in sys_execve: after a base command at 0x40000000, a
// relative one at 0x5000 is tested at 0x40005000. The sums are 64 bits wide, so 0xfffff000 plus
// 0x2000 fails the test instead of wrapping to 0x1000. Ending exactly at USER_SPACE_END is
// allowed.
bool exec_cmdset_in_user_space(const exec_vmcmd_set* evsp) {
    uint64_t base = 0;
    for (uint32_t i = 0; i < evsp->evs_used; ++i) {
        const exec_vmcmd& c = evsp->evs_cmds[i];
        uint64_t addr = c.ev_addr;
        if (c.ev_flags & EXEC_CMD_RELATIVE) addr += base;
        if (addr + c.ev_len > USER_SPACE_END) return false;
        if (c.ev_flags & EXEC_CMD_BASE) base = addr;
    }
    return true;
}

void exec_cmdset_release(exec_vmcmd_set* evsp) {
    // A set that never grew or was released before has nothing to free, so a second call is
    // allowed.
    if (evsp->evs_cnt == 0) return;
    for (uint32_t i = 0; i < evsp->evs_used; ++i)
        if (evsp->evs_cmds[i].ev_vp != nullptr) vrele(evsp->evs_cmds[i].ev_vp);
    evsp->evs_cnt = evsp->evs_used = 0;
    free(evsp->evs_cmds, M_EXEC);
    evsp->evs_cmds = nullptr;
}

// ---- The command routines.

int exec_cmd_map_vnode(proc* p, exec_vmcmd* cmd) {
    if (cmd->ev_len == 0) return 0;
    // File pages can only appear at page boundaries; exec_cmd_map_then_read handles segments that
    // are not aligned.
    if ((cmd->ev_offset | cmd->ev_addr | cmd->ev_len) & PAGE_MASK) return EINVAL;
    uvm_object* uobj = uvn_attach(cmd->ev_vp, VM_PROT_READ | VM_PROT_EXECUTE);
    if (uobj == nullptr) return ENOMEM;
    vref(cmd->ev_vp);                      // the mapping's own reference
    vaddr_t va = cmd->ev_addr;
    int error = uvm_map(&p->p_vmspace->map, &va, cmd->ev_len, uobj, cmd->ev_offset, 0,
                        UVM_MAPFLAG(cmd->ev_prot, VM_PROT_ALL, UVM_INH_COPY, UVM_ADV_NORMAL,
                                    UVM_FLAG_FIXED | UVM_FLAG_COPYONW));
    // No mapping exists to own the reference taken above, so it is given back through the object.
    if (error != 0) uobj->pgops->pgo_detach(uobj);
    return error;
}

int exec_cmd_read_vnode(proc* p, exec_vmcmd* cmd) {
    int error = vn_rdwr(UIO_READ, cmd->ev_vp, reinterpret_cast<void*>(uintptr_t(cmd->ev_addr)),
                        cmd->ev_len, cmd->ev_offset, UIO_USERSPACE, IO_UNIT,
                        proc_cred(p), nullptr, p);
    if (error != 0) return error;
    // The pages had to stay writable for the read and get their final protection only now. The
    // bounds are rounded outwards to whole pages.
    if (cmd->ev_prot != VM_PROT_ALL)
        return uvm_map_protect(&p->p_vmspace->map, page_trunc(cmd->ev_addr),
                               page_round(cmd->ev_addr + cmd->ev_len), cmd->ev_prot, false);
    return 0;
}

int exec_cmd_map_then_read(proc* p, exec_vmcmd* cmd) {
    if (cmd->ev_len == 0) return 0;
    // Start and file offset move back to the page boundary together: address 0x8049f10, offset
    // 0x1f10 and length 0x200 become 0x8049000, 0x1000 and 0x1110, in a mapping of 0x2000 bytes.
    // The offset must be at least diff, or it would wrap.
    uint32_t diff = cmd->ev_addr & PAGE_MASK;
    cmd->ev_addr -= diff;
    cmd->ev_offset -= diff;
    cmd->ev_len += diff;
    vaddr_t va = cmd->ev_addr;
    int error = uvm_map(&p->p_vmspace->map, &va, page_round(cmd->ev_len), nullptr,
                        UVM_UNKNOWN_OFFSET, 0,
                        UVM_MAPFLAG(VM_PROT_ALL, VM_PROT_ALL, UVM_INH_COPY, UVM_ADV_NORMAL,
                                    UVM_FLAG_FIXED | UVM_FLAG_OVERLAY | UVM_FLAG_COPYONW));
    if (error != 0) return error;
    return exec_cmd_read_vnode(p, cmd);
}

int exec_cmd_map_anon(proc* p, exec_vmcmd* cmd) {
    // Length grows by what the start moves back, so the end of the range stays where it was before
    // rounding.
    uint32_t diff = cmd->ev_addr & PAGE_MASK;
    cmd->ev_addr -= diff;
    cmd->ev_len += diff;
    vaddr_t va = cmd->ev_addr;
    return uvm_map(&p->p_vmspace->map, &va, page_round(cmd->ev_len), nullptr,
                   UVM_UNKNOWN_OFFSET, 0,
                   UVM_MAPFLAG(cmd->ev_prot, VM_PROT_ALL, UVM_INH_COPY, UVM_ADV_NORMAL,
                               UVM_FLAG_FIXED | UVM_FLAG_COPYONW));
}

int exec_read_exact(proc* p, vnode* vp, uint32_t off, void* buf, uint32_t size) {
    uint32_t resid = 0;
    int error = vn_rdwr(UIO_READ, vp, buf, size, off, UIO_SYSSPACE, 0, proc_cred(p), &resid, p);
    if (error != 0) return error;
    // A file that ends too early is not a valid image, so a short read counts as a format error.
    return resid != 0 ? ENOEXEC : 0;
}

// ---- The common file check.

int exec_check(proc* p, exec_package* epp) {
    nameidata* ndp = epp->ep_ndp;
    cred* cr = proc_cred(p);
    // The path and its space are the caller's; the look-up itself starts afresh.
    ndp->ni_cnd.cn_nameiop = LOOKUP;
    // LOCKLEAF returns the vnode locked for the checks below. SAVENAME keeps the path buffer, from
    // which sys_execve later takes p_comm, so every exit has to release it.
    ndp->ni_cnd.cn_flags = FOLLOW | LOCKLEAF | SAVENAME;
    ndp->ni_cnd.cn_proc = p;
    ndp->ni_cnd.cn_cred = cr;
    ndp->ni_cnd.cn_pnbuf = nullptr;
    int error = namei(ndp);
    if (error != 0) return error;
    vnode* vp = epp->ep_vp = ndp->ni_vp;

    if (vp->v_type != VREG) error = EACCES;
    else if ((error = VOP_ACCESS(vp, VEXEC, cr, p)) != 0) {
    } else if ((error = VOP_GETATTR(vp, epp->ep_vap, cr, p)) != 0) {
    } else if (vnode_mount_flags(vp) & MNT_NOEXEC) error = EACCES;
    // Clearing the bits in the attributes is enough, as sys_execve decides about set-id from
    // ep_vap alone.
    if (error == 0 && (vnode_mount_flags(vp) & MNT_NOSUID))
        epp->ep_vap->va_mode &= ~(S_ISUID | S_ISGID);
    if (error == 0) error = VOP_OPEN(vp, FREAD, cr, p);
    if (error != 0) {
        vput(vp);
        namei_pnbuf_put(ndp->ni_cnd.cn_pnbuf);
        return error;
    }
    (void)VOP_UNLOCK(vp, 0);

    // Gives the vnode its memory object before anything maps it.
    (void)uvn_attach(vp, VM_PROT_READ);

    uint32_t resid = 0;
    error = vn_rdwr(UIO_READ, vp, epp->ep_hdr, epp->ep_hdrlen, 0, UIO_SYSSPACE, 0, cr, &resid, p);
    bool tried = false;
    if (error == 0) {
        // Counts the bytes really read; a file shorter than the header buffer leaves the rest of
        // it undefined.
        epp->ep_hdrvalid = epp->ep_hdrlen - resid;
        epp->ep_vm_minaddr = 0;
        epp->ep_vm_maxaddr = USER_SPACE_END;

        tried = true;
        error = ENOEXEC;
        for (int i = 0; i < nexecs && error != 0; ++i) {
            epp->ep_esch = execsw_list[i];
            int newerror = execsw_list[i]->es_makecmds(p, epp);
            // Success always wins, and otherwise the first error other than ENOEXEC stays. Results
            // of ENOEXEC, ENOMEM and ENOEXEC give ENOMEM, so a format that recognised the file but
            // failed is not hidden by later ones.
            if (newerror == 0 || error == ENOEXEC) error = newerror;
            // With EXEC_HAS_FORMAT set, ep_es was already chosen during the handler and must not
            // be replaced by the outer entry.
            if (newerror == 0 && !(epp->ep_flags & EXEC_HAS_FORMAT)) epp->ep_es = execsw_list[i];
            // The flag means the handler has disposed of the state itself, so the cleanup below
            // must not run on it again.
            if ((epp->ep_flags & EXEC_STATE_GONE) && error != 0) return error;
        }
        if (error == 0) {
            const rlimit& data = p->p_limit->pl_rlimit[RLIMIT_DATA];
            if (epp->ep_tsize > EXEC_MAX_TEXT || int64_t(epp->ep_dsize) > data.rlim_cur)
                error = ENOMEM;
            else if (epp->ep_entry > USER_SPACE_END) error = ENOEXEC;
        }
        if (error == 0) return 0;
    }

    if (tried) exec_cmdset_release(&epp->ep_vmcmds);
    exec_close_vnode(vp, cr, p);
    namei_pnbuf_put(ndp->ni_cnd.cn_pnbuf);
    return error;
}

// ---- The plain copy-arguments routine.

int copy_exec_args(exec_package* pack, process_strings* arginfo, uint32_t* stackp, char* argp) {
    uint32_t cpp = *stackp;
    int32_t argc = arginfo->ps_nargvstr, envc = arginfo->ps_nenvstr;
    auto u = [](uint32_t a) { return reinterpret_cast<void*>(uintptr_t(a)); };
    int error = copy_to_user(&argc, u(cpp), 4);
    if (error != 0) return error;
    cpp += 4;
    // Strings start behind both pointer lists, their two null words and the format's extra words.
    // With argc 2, envc 1, no extra words and a stack at S, argc is at S, argv at S+4, envp at
    // S+16 and the strings at S+24. On return *stackp is the word after the environment's null,
    // where the extra words go.
    uint32_t dp = cpp + 4 * uint32_t(argc + envc + 2 + pack->ep_esch->es_arglen);
    const char* sp = argp;

    auto copy_strings = [&](int32_t n) {
        for (int32_t i = 0; i < n; ++i, cpp += 4) {
            int e = copy_to_user(&dp, u(cpp), 4);
            if (e != 0) return e;
            size_t len = 0;
            e = copy_string_to_user(sp, u(dp), EXEC_ARG_MAX, &len);
            if (e != 0) return e;
            sp += len;
            dp += static_cast<uint32_t>(len);
        }
        uint32_t zero = 0;
        int e = copy_to_user(&zero, u(cpp), 4);
        cpp += 4;
        return e;
    };
    arginfo->ps_argvstr = cpp;
    if ((error = copy_strings(argc)) != 0) return error;
    arginfo->ps_envstr = cpp;
    if ((error = copy_strings(envc)) != 0) return error;
    *stackp = cpp;
    return 0;
}

// ---- execve.

int sys_execve(proc* p, const sys_execve_args* uap, int32_t*) {
    assert_may_sleep();
    p->p_flag |= P_INEXEC;
    cred* cr = proc_cred(p);
    cr->cr_ref++;                          // noted for the close; dropped at the end

    nameidata nid{};
    vattr attr{};
    exec_package pack{};
    pack.ep_name = uap->path;
    pack.ep_hdr = malloc(exec_maxhdrsz, M_EXEC, 0);
    pack.ep_hdrlen = exec_maxhdrsz;
    nid.ni_dirp = reinterpret_cast<const char*>(uintptr_t(uap->path));
    nid.ni_segflg = UIO_USERSPACE;
    pack.ep_ndp = &nid;
    pack.ep_vap = &attr;

    int error = exec_check(p, &pack);
    // On failure exec_check leaves no vnode, path buffer or commands behind, so only what was
    // taken here is undone.
    if (error != 0) {
        p->p_flag &= ~P_INEXEC;
        free(pack.ep_hdr, M_EXEC);
        cred_release(cr);
        return error;
    }

    vaddr_t argp = uvm_km_valloc_wait(exec_map, EXEC_ARG_MAX);
    char* dp = reinterpret_cast<char*>(argp);
    uint32_t left = EXEC_ARG_MAX;
    int32_t argc = 0, envc = 0;

    if (pack.ep_flags & EXEC_HAS_ARGLIST) {
        for (char** s = pack.ep_fa; *s != nullptr; ++s) {
            uint32_t len = static_cast<uint32_t>(strlen(*s)) + 1;
            if (len > left) { error = E2BIG; break; }
            memcpy(dp, *s, len - 1);       // the buffer is zero: the terminator is there
            dp += len;
            left -= len;
            ++argc;
        }
        // Runs after E2BIG too, and frees from the start of the list, so each string goes exactly
        // once.
        exec_free_fa(pack.ep_fa);
        pack.ep_fa = nullptr;
        pack.ep_flags &= ~EXEC_HAS_ARGLIST;
    }
    // A null argument vector is an error, while a null environment is simply empty.
    if (error == 0 && uap->argp == 0) error = EINVAL;
    if (error == 0)
        error = exec_copy_vector(uap->argp, pack.ep_flags & EXEC_SKIP_ARG0, &dp, &left, &argc);
    if (error == 0 && uap->envp != 0)
        error = exec_copy_vector(uap->envp, false, &dp, &left, &envc);

    const emul* em = pack.ep_es->es_emul;
    uint32_t szsigcode = uint32_t(em->e_esigcode - em->e_sigcode);
    uint32_t len = 0;
    if (error == 0) {
        // The 12 bytes are argc and the two null words. Ten bytes of strings with argc 2, envc 1
        // and no extra words need 12 + 12 + 12 = 36 bytes, to which the gap, the signal code and
        // the process_strings record are added. This must cover everything es_copyargs writes.
        len = align4(uint32_t(dp - reinterpret_cast<char*>(argp))) +
              4 * uint32_t(argc + envc + pack.ep_es->es_arglen) + 12 + EXEC_STACK_GAP +
              szsigcode + sizeof(process_strings);
        len = align4(len);
        if (len > pack.ep_ssize) error = ENOMEM;
        else pack.ep_ssize = len;
    }
    // The last exit that returns to the calling program, whose memory is still untouched. Later
    // errors go through exec_abort.
    if (error != 0) {
        p->p_flag &= ~P_INEXEC;
        if (pack.ep_emul_arg != nullptr) free(pack.ep_emul_arg, M_TEMP);
        exec_cmdset_release(&pack.ep_vmcmds);
        exec_close_vnode(pack.ep_vp, cr, p);
        namei_pnbuf_put(nid.ni_cnd.cn_pnbuf);
        uvm_km_free_wakeup(exec_map, argp, EXEC_ARG_MAX);
        free(pack.ep_hdr, M_EXEC);
        cred_release(cr);
        return error;
    }

    // The point of no return.
    uvmspace_exec(p, pack.ep_vm_minaddr, pack.ep_vm_maxaddr);
    vmspace* vm = p->p_vmspace;
    vm->text_start = pack.ep_taddr;
    vm->text_pages = int32_t(atop(page_round(pack.ep_tsize)));
    vm->data_start = pack.ep_daddr;
    vm->data_pages = int32_t(atop(page_round(pack.ep_dsize)));
    vm->stack_pages = int32_t(atop(page_round(len)));
    vm->stack_limit_address = pack.ep_maxsaddr;
    vm->stack_top_address = pack.ep_minsaddr;

    uint32_t base = 0;
    for (uint32_t i = 0; i < pack.ep_vmcmds.evs_used && error == 0; ++i) {
        exec_vmcmd* cmd = &pack.ep_vmcmds.evs_cmds[i];
        if (cmd->ev_flags & EXEC_CMD_RELATIVE) cmd->ev_addr += base;
        error = cmd->ev_proc(p, cmd);
        // Taken after the routine has run, because it may have moved ev_addr down to a page
        // boundary; later relative commands count from there.
        if (cmd->ev_flags & EXEC_CMD_BASE) base = cmd->ev_addr;
    }
    exec_cmdset_release(&pack.ep_vmcmds);
    if (error != 0) exec_abort(p, &pack, argp, cr, error);

    process_strings arginfo{0, argc, 0, envc};
    uint32_t stack = pack.ep_minsaddr - len;
    error = pack.ep_es->es_copyargs(&pack, &arginfo, &stack, reinterpret_cast<char*>(argp));
    if (error != 0) exec_abort(p, &pack, argp, cr, error);
    // es_copyargs has advanced stack past the vectors, but the register set-up needs the lowest
    // address, where argc lies.
    stack = pack.ep_minsaddr - len;

    p->p_psstr = pack.ep_minsaddr - sizeof(process_strings);
    p->p_psargv = offsetof(process_strings, ps_argvstr);
    p->p_psnargv = offsetof(process_strings, ps_nargvstr);
    p->p_psenv = offsetof(process_strings, ps_envstr);
    p->p_psnenv = offsetof(process_strings, ps_nenvstr);
    error = copy_to_user(&arginfo, reinterpret_cast<void*>(uintptr_t(p->p_psstr)),
                         sizeof(arginfo));
    if (error != 0) exec_abort(p, &pack, argp, cr, error);

    if (szsigcode != 0) {
        // The signal code sits directly below the process_strings record at the top of the stack;
        // len includes room for both.
        p->p_sigcode = p->p_psstr - szsigcode;
        error = copy_to_user(em->e_sigcode, reinterpret_cast<void*>(uintptr_t(p->p_sigcode)),
                             szsigcode);
        if (error != 0) exec_abort(p, &pack, argp, cr, error);
    }

    prof_clock_stop(p);
    // Gives the process a private table and directory record first, so exec does not close
    // descriptors of processes it shared them with.
    fd_close_on_exec(p);
    signal_exec_reset(p);
    p->p_ctxlink = 0;

    // The last component of the path looked up, which stays in the kept buffer.
    const componentname& last = nid.ni_cnd;
    // Longer names are cut to 16 bytes, and the terminator goes behind them.
    uint32_t clen = last.cn_namelen < 16 ? uint32_t(last.cn_namelen) : 16;
    if (last.cn_nameptr != nullptr) memcpy(p->p_comm, last.cn_nameptr, clen);
    else clen = 0;
    p->p_comm[clen] = '\0';

    p->p_acflag &= ~AFORK;
    // The text reference is separate from the open one, which exec_close_vnode drops below.
    // Releasing the old text first is fine even if it is the same vnode, because the open
    // reference still holds it.
    if (p->p_textvp != nullptr) vrele(p->p_textvp);
    vref(pack.ep_vp);
    p->p_textvp = pack.ep_vp;

    p->p_flag |= P_EXEC;
    // A parent waiting after vfork can go on, since the child has left the address space they
    // shared.
    if (p->p_flag & P_PPWAIT) {
        p->p_flag &= ~P_PPWAIT;
        wakeup(p->p_pptr);
    }

    pcred* pc = p->p_cred;
    // A file owned by the current effective id changes nothing and does not count as set-id.
    bool setuid = (attr.va_mode & S_ISUID) && attr.va_uid != pc->pc_ucred->cr_uid;
    bool setgid = (attr.va_mode & S_ISGID) && attr.va_gid != pc->pc_ucred->cr_gid;
    // A traced process does not gain the file's ids, since its tracer could otherwise steer a
    // program with more rights than its own.
    if (!(p->p_flag & P_TRACED) && (setuid || setgid)) {
        proc_set_sugid(p);
        // Runs before the ids change, so the new program starts with descriptors 0 to 2 open and
        // cannot have another file land on them.
        error = fd_check_std(p);
        if (error != 0) exec_abort(p, &pack, argp, cr, error);
        // cr is shared (the reference noted at the start): the process gets a private copy.
        pc->pc_ucred = cred_copy_on_write(cr);
        if (setuid) pc->pc_ucred->cr_uid = attr.va_uid;
        if (setgid) pc->pc_ucred->cr_gid = attr.va_gid;
    } else {
        p->p_flag &= ~P_SUGID;
    }
    // The saved ids follow the effective ones after any set-id change, so ids saved by the old
    // program do not carry over.
    pc->p_svuid = pc->pc_ucred->cr_uid;
    pc->p_svgid = pc->pc_ucred->cr_gid;

    exechooks_run(p);
    uvm_km_free_wakeup(exec_map, argp, EXEC_ARG_MAX);
    namei_pnbuf_put(nid.ni_cnd.cn_pnbuf);
    exec_close_vnode(pack.ep_vp, cr, p);
    cred_release(cr);

    // Both hooks may act: the emulation sets registers first, and the format can then adjust them.
    if (em->e_setregs != nullptr) em->e_setregs(p, &pack, stack);
    if (pack.ep_es->es_setregs != nullptr) pack.ep_es->es_setregs(p, &pack, stack);
    if (p->p_flag & P_TRACED) proc_signal(p, SIGTRAP, 1);
    free(pack.ep_hdr, M_EXEC);

    // The old emulation cleans up while p_emul still names it, and only if the new one differs.
    // Then the new one takes over.
    if (p->p_emul != nullptr && p->p_emul->e_proc_exit != nullptr && p->p_emul != em)
        p->p_emul->e_proc_exit(p);
    if (em->e_proc_exec != nullptr) em->e_proc_exec(p, &pack);
    p->p_emul = em;
    p->p_execsw = pack.ep_es;
    if (em->e_syscall != nullptr) em->e_syscall(p);
    p->p_flag &= ~P_INEXEC;
    // Tells the system call return path to leave the registers alone, as they now belong to the
    // new program.
    return EJUSTRETURN;
}

// ---- The exec switch, in the order the formats are tried.

constinit const execsw execsw_script = {
    .es_hdrsz = SCRIPT_HDR_SIZE, .es_makecmds = script_makecmds, .es_probe = nullptr,
    .es_emul = nullptr, .es_prio = 0, .es_arglen = 0, .es_copyargs = nullptr,
    .es_setregs = nullptr, .es_coredump = nullptr,
};
constinit const execsw execsw_aout = {
    .es_hdrsz = AOUT_HDR_SIZE, .es_makecmds = exec_aout_makecmds, .es_probe = nullptr,
    .es_emul = &emul_mirast, .es_prio = 0, .es_arglen = 0, .es_copyargs = copy_exec_args,
    .es_setregs = nullptr, .es_coredump = coredump_native,
};
// The es_arglen words make room for the ELF auxiliary vector: sys_execve adds four bytes for each
// to the stack size, and copy_exec_args places the strings behind them.
constinit const execsw execsw_elf32 = {
    .es_hdrsz = ELF32_HDR_SIZE, .es_makecmds = elf32_makecmds, .es_probe = elf32_os_note_probe,
    .es_emul = &emul_mirast, .es_prio = 0, .es_arglen = ELF32_AUX_WORDS,
    .es_copyargs = elf32_copy_args, .es_setregs = nullptr, .es_coredump = coredump_elf32,
};
