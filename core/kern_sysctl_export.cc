// Exports of the kern subtree: the open-file table and the message buffer's text, copied
// straight to the caller's buffer (which sys_sysctl has wired).
#include "core/sysctl.h"

#include "arch/i386/user_access.h"
#include "core/file.h"
#include "core/kprintf.h"
#include "core/param.h"

int sysctl_file_table(void* oldp, size_t* oldlenp) {
    if (oldlenp == nullptr) return 0;
    if (oldp == nullptr) {
        *oldlenp = (static_cast<size_t>(nfiles) + 10) * sizeof(file) + sizeof(file*);
        return 0;
    }
    size_t room = *oldlenp;
    if (room < sizeof(file*)) {
        *oldlenp = 0;
        return 0;
    }
    auto* where = static_cast<char*>(oldp);
    file* head = filehead.first;
    int error = copy_to_user(&head, where, sizeof head);
    if (error != 0) return error;
    size_t done = sizeof head;
    for (file* fp = filehead.first; fp != nullptr; fp = file_list::next(fp)) {
        if (room - done < sizeof(file)) {
            *oldlenp = done;
            return ENOMEM;
        }
        error = copy_to_user(fp, where + done, sizeof(file));
        if (error != 0) return error;
        done += sizeof(file);
    }
    *oldlenp = done;
    return 0;
}

int sysctl_msgbuf(void* oldp, size_t* oldlenp) {
    msgbuf* mb = msgbuf_ptr;
    if (!msgbuf_enabled || mb == nullptr || mb->msg_magic != MSGBUF_MAGIC) {
        msgbuf_enabled = 0;
        return ENXIO;
    }
    if (oldlenp == nullptr) return 0;
    auto ring = static_cast<size_t>(mb->msg_bufs);
    if (oldp == nullptr) {
        *oldlenp = ring;
        return 0;
    }
    // Oldest byte first: from the write index to the end of the ring, then from its start.
    // The indexes come from memory a previous boot may have left: keep them inside the ring.
    size_t left = *oldlenp < ring ? *oldlenp : ring;
    auto x = static_cast<size_t>(mb->msg_bufx);
    if (x >= ring) x = 0;
    auto* where = static_cast<char*>(oldp);
    size_t first = ring - x < left ? ring - x : left;
    int error = copy_to_user(mb->msg_bufc + x, where, first);
    if (error == 0 && left > first) error = copy_to_user(mb->msg_bufc, where + first, left - first);
    // The length says what was copied: a larger buffer's tail is not log text.
    if (error == 0) *oldlenp = left;
    return error;
}
