// Interpreter scripts: a file beginning with "#!" runs the interpreter named on its first
// line instead, with the interpreter, its optional argument and the script's path in front
// of the caller's arguments.
//
// Rules:
// - Process context; may sleep (the interpreter's lookup and header read).
// - Whatever the outcome, the script's vnode and path buffer are released here and
//   EXEC_STATE_GONE is set: exec_check returns the result as it stands.
#include "core/exec.h"

#include "arch/i386/user_access.h"
#include "core/file.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "core/param.h"
#include "core/proc.h"

namespace {
bool is_blank(char c) { return c == ' ' || c == '\t'; }

char* script_strdup(const char* s, uint32_t len) {
    auto* d = static_cast<char*>(malloc(len + 1, M_EXEC, 0));
    memcpy(d, s, len);
    d[len] = '\0';
    return d;
}

void script_free_list(char** list) {
    for (char** s = list; *s != nullptr; ++s) free(*s, M_EXEC);
    free(list, M_EXEC);
}
}  // namespace

int script_makecmds(proc* p, exec_package* epp) {
    if ((epp->ep_flags & EXEC_INDIRECT) || epp->ep_hdrvalid < 2) return ENOEXEC;
    char* hdr = static_cast<char*>(epp->ep_hdr);
    if (hdr[0] != '#' || hdr[1] != '!') return ENOEXEC;

    uint32_t linelen = epp->ep_hdrvalid < SCRIPT_HDR_SIZE ? epp->ep_hdrvalid : SCRIPT_HDR_SIZE;
    char* end = nullptr;
    for (char* cp = hdr + 2; cp < hdr + linelen; ++cp)
        if (*cp == '\n') { end = cp; break; }
    if (end == nullptr) return ENOEXEC;
    *end = '\0';

    char* cp = hdr + 2;
    while (is_blank(*cp)) ++cp;
    char* shellname = cp;
    while (*cp != '\0' && !is_blank(*cp)) ++cp;
    uint32_t shellnamelen = uint32_t(cp - shellname);
    char* shellarg = nullptr;
    uint32_t shellarglen = 0;
    if (*cp != '\0') {
        *cp++ = '\0';
        while (is_blank(*cp)) ++cp;
        if (*cp != '\0') {
            shellarg = cp;
            shellarglen = uint32_t(end - cp);
        }
    }

    // The script's path as the caller named it. A path that cannot be copied fails the exec:
    // the program must never see an argument it was not given.
    auto* path = static_cast<char*>(malloc(SCRIPT_PATH_MAX, M_EXEC, 0));
    size_t done = 0;
    int error = copy_string_from_user(reinterpret_cast<const void*>(uintptr_t(epp->ep_name)),
                                      path, SCRIPT_PATH_MAX, &done);
    if (error != 0) {
        free(path, M_EXEC);
        return error;
    }

    auto** list = static_cast<char**>(malloc(4 * sizeof(char*), M_EXEC, 0));
    char** tmpsap = list;
    *tmpsap++ = script_strdup(shellname, shellnamelen);
    if (shellarg != nullptr) *tmpsap++ = script_strdup(shellarg, shellarglen);
    *tmpsap++ = path;
    *tmpsap = nullptr;

    nameidata* ndp = epp->ep_ndp;
    ndp->ni_dirp = list[0];
    ndp->ni_segflg = UIO_SYSSPACE;
    epp->ep_flags |= EXEC_INDIRECT;

    vnode* scriptvp = epp->ep_vp;
    char* scriptpn = ndp->ni_cnd.cn_pnbuf;
    epp->ep_hdrvalid = 0;
    cred* cr = p->p_cred->pc_ucred;

    error = exec_check(p, epp);
    auto close_script = [&] {
        (void)vn_lock(scriptvp, LK_EXCLUSIVE | LK_RETRY);
        (void)VOP_CLOSE(scriptvp, FREAD, cr, p);
        vput(scriptvp);
    };
    if (error == 0) {
        epp->ep_flags |= EXEC_HAS_FORMAT | EXEC_STATE_GONE;
        close_script();
        namei_pnbuf_put(scriptpn);
        epp->ep_flags |= EXEC_HAS_ARGLIST | EXEC_SKIP_ARG0;
        epp->ep_fa = list;
        return 0;
    }
    ndp->ni_cnd.cn_pnbuf = scriptpn;
    epp->ep_flags |= EXEC_STATE_GONE;
    close_script();
    namei_pnbuf_put(scriptpn);
    script_free_list(list);
    exec_cmdset_release(&epp->ep_vmcmds);
    return error;
}
