// The receiver of an object's asynchronous-I/O signals (SIGIO, SIGURG) and who named it:
// sockets, the capture devices and the log device keep an owner (a process, or a process
// group) together with the ids of the process that set it.
//
// Rules:
// - An owner is accepted by the kill rule when it is set (sig_owner_check): a process the
//   setter may signal, or a group with at least one such member.
// - Every delivery applies the kill rule again, with the ids recorded at the setting, to each
//   process it would reach: a root process that shares the group, or that later takes a
//   departed owner's pid, gets nothing on an ordinary user's behalf.
// - sigio_signal may be called in any context (interrupt handlers reach it through the
//   socket and capture wake-ups); it only looks processes up and posts signals.
#pragma once

#include <cstdint>

#include "core/types.h"

struct proc;

struct sigio_setter {                      // ids of the process that named the owner
    uid_t ss_ruid;                         // real
    uid_t ss_euid;                         // effective; 0 reaches every process
};

// The most negative id has no negation: no owner check accepts it, and nothing is sent to it.
constexpr pid_t sigio_no_owner_id = INT32_MIN;
// Minus an owner id, for the devices that keep a group positive.
constexpr pid_t sigio_owner_negated(pid_t id) { return id == sigio_no_owner_id ? id : -id; }

// Records p as the setter of an owner.
void sigio_setter_record(sigio_setter* s, const proc* p);
// Checks `owner` (a pid, minus a group id, or 0 for none) as kill would for p, and on
// success records p as its setter: 0, 3 (no such process or group) or 1 (p may signal none
// of them). The caller stores the owner.
[[nodiscard]] int sigio_owner_accept(const proc* p, pid_t owner, sigio_setter* s);
// Posts sig to `owner` (a pid, minus a group id, 0 for none): to the process, or to each
// live member of the group, that the setter may signal. Any context.
void sigio_signal(pid_t owner, const sigio_setter& s, int sig);
