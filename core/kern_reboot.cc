// The reboot system call: the superuser's way to halt, reset or power down the machine.
#include "core/kern_reboot.h"

#include "arch/i386/machdep.h"
#include "arch/i386/user_access.h"
#include "core/cred.h"
#include "core/proc.h"
#include "core/sleep.h"

int sys_reboot(proc* p, const sys_reboot_args* uap, int32_t*) {
    assert_may_sleep();
    if (int error = superuser_check(p->p_cred->pc_ucred, &p->p_acflag)) return error;
    char bootstr[reboot_string_max];
    char* str = nullptr;
    if (uap->opt & RB_STRING) {
        size_t done;
        // A string that cannot be copied whole is dropped; the reboot still happens.
        if (copy_string_from_user(reinterpret_cast<const void*>(uintptr_t(uap->bootstr)), bootstr,
                                  sizeof bootstr, &done) == 0)
            str = bootstr;
    }
    cpu_reboot(uap->opt, str);
}
