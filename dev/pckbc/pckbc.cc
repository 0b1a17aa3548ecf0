// The keyboard controller core: byte transfers with the 8042, device commands by polling or
// through the per-slot interrupt-driven queues, the interrupt routine, slot attachment and the
// console set-up before autoconfiguration.
//
// Rules:
// - Every wait on the controller is bounded; a controller or device that does not answer makes
//   the primitive return 0 or -1 and the command fail with 5 (no acknowledgement) or 60.
// - A queued command is on exactly one list at a time: its slot's queue or its free list, or
//   (a finished synchronous command) with its submitter, which puts it back itself.
#include "dev/pckbc/pckbcvar.h"

#include "arch/i386/clock.h"
#include "arch/i386/intr.h"
#include "core/autoconf.h"
#include "core/kern_clock.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "core/sleep.h"
#include "dev/pckbc/pckbdvar.h"
#include "sys/errno.h"

pckbc_internal pckbc_consdata;
int pckbc_console;
int pckbc_console_attached;

namespace {
pckbc_slotdata pckbc_cons_slotdata;

constexpr int KBC_WAIT = 100000;           // status reads before the controller is given up on
constexpr int KBC_POLL_ANSWER = 10;        // polled reads for an acknowledgement or a response
constexpr int KBC_POLL_SLOW = 100;         // polled reads for a response of a slow device
// Answers other than acknowledge or resend to one byte of a polled command: a keyboard that
// keeps sending (keys held during the command) must not keep the command loop going forever.
constexpr int KBC_STRAY_ANSWERS = 100;
constexpr int KBC_DRAIN = 1000;            // bytes read away at most by one drain or interrupt

const char* const pckbc_slot_names[PCKBC_NSLOTS] = {"kbd", "aux"};

uint8_t kbc_status(pckbc_internal* t) { return bus_space_read_1(t->t_iot, t->t_ioh_c, 0); }
uint8_t kbc_data(pckbc_internal* t) { return bus_space_read_1(t->t_iot, t->t_ioh_d, 0); }

// Until the controller has taken the last byte written to it; false when it never does.
bool kbc_wait_input(bus_space_tag iot, bus_space_handle ioh_c) {
    for (int i = 0; i < KBC_WAIT; ++i)
        if (!(bus_space_read_1(iot, ioh_c, 0) & KBS_IBF)) return true;
    return false;
}

// Whether a byte read with status `stat` belongs to `slot`.
bool kbc_owner_is(int stat, int checkaux, int slot) {
    int owner = (checkaux && (stat & KBS_AUXDATA)) ? PCKBC_AUX_SLOT : PCKBC_KBD_SLOT;
    return owner == slot;
}

// Polls one answer byte for a command: up to `tries` polled reads.
int kbc_poll_answer(pckbc_internal* t, int slot, int tries) {
    int c = -1;
    for (int i = 0; i < tries && c == -1; ++i) c = pckbc_poll_byte(t, slot, t->t_haveaux);
    return c;
}

// A finished command leaves the queue: a synchronous one goes to its submitter, an
// asynchronous one back to the free list. At the terminal level.
void pckbc_cmd_done(pckbc_internal* t, pckbc_slotdata* q, pckbc_devcmd* cmd) {
    q->cmdqueue.remove(cmd);
    if (cmd->flags & KBC_CMDFLAG_SYNC) {
        wakeup(cmd);
    } else {
        callout_stop(&t->t_cleanup);
        q->freequeue.insert_tail(cmd);
    }
}

// Empties the slot's queue. Asynchronous commands return to the free list; a synchronous
// one waiting for its answer is failed (5) and its submitter woken, so that the submitter
// alone puts its record back. At the terminal level.
void pckbc_flush_queue(pckbc_slotdata* q) {
    while (pckbc_devcmd* cmd = q->cmdqueue.remove_head()) {
        if (cmd->flags & KBC_CMDFLAG_SYNC) {
            if (cmd->status == 0) cmd->status = EIO;
            wakeup(cmd);
        } else {
            q->freequeue.insert_tail(cmd);
        }
    }
}

// Runs one command by polling; the outcome is left in its status.
void pckbc_cmd(pckbc_internal* t, int slot, pckbc_devcmd* cmd) {
    int stray = 0;
    while (cmd->cmdidx < cmd->cmdlen) {
        if (!pckbc_send_devcmd(t, slot, cmd->cmd[cmd->cmdidx])) {
            printf("pckbc_cmd: send error\n");
            cmd->status = EIO;
            return;
        }
        int c = kbc_poll_answer(t, slot, KBC_POLL_ANSWER);
        if (c == KBR_ACK) {
            cmd->cmdidx++;
            stray = 0;
            continue;
        }
        if (c == KBR_RESEND) {
            if (cmd->retries++ < PCKBC_RESEND_LIMIT) continue;
            cmd->status = EIO;
            return;
        }
        if (c == -1 || ++stray > KBC_STRAY_ANSWERS) {
            cmd->status = EIO;
            return;
        }
        // Anything else is not an answer to this byte: send it again.
    }
    int tries = (cmd->flags & KBC_CMDFLAG_SLOW) ? KBC_POLL_SLOW : KBC_POLL_ANSWER;
    while (cmd->responseidx < cmd->responselen) {
        int c = kbc_poll_answer(t, slot, tries);
        if (c == -1) {
            cmd->status = ETIMEDOUT;
            return;
        }
        cmd->response[cmd->responseidx++] = static_cast<uint8_t>(c);
    }
}

// Starts the head command of a slot's queue (interrupt-driven), or runs the whole queue
// (polled). At the terminal level.
void pckbc_start(pckbc_internal* t, int slot) {
    pckbc_slotdata* q = t->t_slotdata[slot];
    pckbc_devcmd* cmd = q->cmdqueue.first;
    if (q->polling) {
        while (cmd != nullptr) {
            pckbc_cmd(t, slot, cmd);
            if (cmd->status != 0) printf("pckbc_start: command error\n");
            pckbc_cmd_done(t, q, cmd);
            cmd = q->cmdqueue.first;
        }
        return;
    }
    if (!pckbc_send_devcmd(t, slot, cmd->cmd[cmd->cmdidx])) printf("pckbc_start: send error\n");
}

// A byte for a slot with queued commands: 1 when it was the head command's answer.
// At the terminal level.
int pckbc_cmdresponse(pckbc_internal* t, int slot, uint8_t data) {
    pckbc_slotdata* q = t->t_slotdata[slot];
    pckbc_devcmd* cmd = q->cmdqueue.first;
    if (cmd->cmdidx < cmd->cmdlen) {
        if (data == KBR_ACK) {
            if (++cmd->cmdidx < cmd->cmdlen) {
                pckbc_start(t, slot);
                return 1;
            }
            if (cmd->responselen > 0) return 1;
        } else if (data == KBR_RESEND) {
            if (cmd->retries++ < PCKBC_RESEND_LIMIT) {
                pckbc_start(t, slot);
                return 1;
            }
            printf("pckbc: cmd failed\n");
            cmd->status = EIO;
        } else {
            return 0;
        }
    } else {
        if (cmd->responseidx >= cmd->responselen) return 0;
        cmd->response[cmd->responseidx++] = data;
        if (cmd->responseidx < cmd->responselen) return 1;
    }
    pckbc_cmd_done(t, q, cmd);
    if (!q->cmdqueue.empty()) pckbc_start(t, slot);
    return 1;
}
}  // namespace

void pckbc_slotdata_init(pckbc_slotdata* q) {
    q->polling = 0;
    q->poll_data = q->poll_stat = -1;
    q->cmdqueue.init();
    q->freequeue.init();
    for (pckbc_devcmd& c : q->cmds) q->freequeue.insert_tail(&c);
}

// Any level.
int pckbc_send_byte(bus_space_tag iot, bus_space_handle ioh_c, uint8_t val) {
    if (!kbc_wait_input(iot, ioh_c)) return 0;
    delay(8);
    bus_space_write_1(iot, ioh_c, 0, val);
    return 1;
}

// Any level; runs at the clock level.
int pckbc_poll_byte(pckbc_internal* t, int slot, int checkaux) {
    spl_guard s(IPL_CLOCK);
    pckbc_slotdata* q = t->t_slotdata[slot];
    if (q != nullptr && q->polling && q->poll_data != -1 && q->poll_stat != -1) {
        int c = q->poll_data, stat = q->poll_stat;
        q->poll_data = q->poll_stat = -1;
        if (kbc_owner_is(stat, checkaux, slot)) return c;
    }
    for (int i = 0; i < KBC_WAIT; ++i) {
        uint8_t stat = kbc_status(t);
        if (!(stat & KBS_DIB)) continue;
        delay(8);
        uint8_t c = kbc_data(t);
        if (kbc_owner_is(stat, checkaux, slot)) return c;
    }
    return -1;
}

int pckbc_get_cmdbyte(pckbc_internal* t) {
    if (!pckbc_send_byte(t->t_iot, t->t_ioh_c, K_RDCMDBYTE)) return 0;
    int c = pckbc_poll_byte(t, PCKBC_KBD_SLOT, t->t_haveaux);
    if (c == -1) return 0;
    t->t_cmdbyte = static_cast<uint8_t>(c);
    return 1;
}

int pckbc_put_cmdbyte(pckbc_internal* t) {
    if (!pckbc_send_byte(t->t_iot, t->t_ioh_c, K_LDCMDBYTE)) return 0;
    if (!kbc_wait_input(t->t_iot, t->t_ioh_c)) return 0;
    delay(8);
    bus_space_write_1(t->t_iot, t->t_ioh_d, 0, t->t_cmdbyte);
    return 1;
}

int pckbc_send_devcmd(pckbc_internal* t, int slot, uint8_t val) {
    if (slot == PCKBC_AUX_SLOT && !pckbc_send_byte(t->t_iot, t->t_ioh_c, KBC_AUXWRITE)) return 0;
    if (!kbc_wait_input(t->t_iot, t->t_ioh_c)) return 0;
    delay(8);
    bus_space_write_1(t->t_iot, t->t_ioh_d, 0, val);
    return 1;
}

void pckbc_flush(pckbc_internal* t, int slot) { (void)pckbc_poll_byte(t, slot, t->t_haveaux); }

int pckbc_poll_data(pckbc_internal* t, int slot) {
    pckbc_slotdata* q = t->t_slotdata[slot];
    int c = pckbc_poll_byte(t, slot, t->t_haveaux);
    if (c != -1 && q != nullptr && !q->cmdqueue.empty()) {
        spl_guard s(IPL_TTY);
        if (!q->cmdqueue.empty() && pckbc_cmdresponse(t, slot, static_cast<uint8_t>(c))) return -1;
    }
    return c;
}

int pckbc_xt_translation(pckbc_internal* t, int slot, int on) {
    if (slot == PCKBC_AUX_SLOT) return !on;
    auto is_on = [t] { return (t->t_cmdbyte & KC8_TRANS) != 0; };
    if (is_on() == (on != 0)) return 1;
    uint8_t old = t->t_cmdbyte;
    t->t_cmdbyte ^= KC8_TRANS;
    if (!pckbc_put_cmdbyte(t)) {
        t->t_cmdbyte = old;                // the controller still has the old byte
        return 0;
    }
    if (!pckbc_get_cmdbyte(t)) return 0;
    return is_on() == (on != 0);
}

void pckbc_slot_enable(pckbc_internal* t, int slot, int on) {
    uint8_t cmd = slot == PCKBC_KBD_SLOT ? (on ? KBC_KBDENABLE : KBC_KBDDISABLE)
                                         : (on ? KBC_AUXENABLE : KBC_AUXDISABLE);
    if (!pckbc_send_byte(t->t_iot, t->t_ioh_c, cmd)) printf("pckbc_slot_enable(%d) failed\n", on);
}

void pckbc_set_poll(pckbc_internal* t, int slot, int on) {
    pckbc_slotdata* q = t->t_slotdata[slot];
    if (q == nullptr) return;
    q->polling = on;
    if (on) {
        q->poll_data = q->poll_stat = -1;
    } else if (t->t_sc != nullptr) {
        // Bytes that arrived while polled (one may be held) are delivered now.
        spl_guard s(IPL_TTY);
        (void)pckbcintr(t->t_sc);
    }
}

int pckbc_poll_cmd(pckbc_internal* t, int slot, const uint8_t* cmd, int len, int responselen,
                   uint8_t* respbuf, int slow) {
    if (static_cast<unsigned>(len) > PCKBC_MAXCMDLEN || static_cast<unsigned>(responselen) > PCKBC_MAXCMDLEN)
        return EINVAL;
    pckbc_devcmd nc;
    memset(&nc, 0, sizeof nc);
    memcpy(nc.cmd, cmd, static_cast<size_t>(len));
    nc.cmdlen = len;
    nc.responselen = responselen;
    nc.flags = slow ? KBC_CMDFLAG_SLOW : 0;
    pckbc_cmd(t, slot, &nc);
    if (nc.status == 0 && respbuf != nullptr) memcpy(respbuf, nc.response, static_cast<size_t>(responselen));
    return nc.status;
}

// May sleep when synchronous on an interrupt-driven slot.
int pckbc_enqueue_cmd(pckbc_internal* t, int slot, const uint8_t* cmd, int len, int responselen,
                      int sync, uint8_t* respbuf) {
    if (static_cast<unsigned>(len) > PCKBC_MAXCMDLEN || static_cast<unsigned>(responselen) > PCKBC_MAXCMDLEN)
        return EINVAL;
    pckbc_slotdata* q = t->t_slotdata[slot];
    if (q == nullptr) return ENXIO;
    uint32_t s = spl_raise(IPL_TTY);
    pckbc_devcmd* nc = q->freequeue.remove_head();
    if (nc == nullptr) {
        spl_restore(s);
        return ENOMEM;
    }
    memset(nc, 0, sizeof *nc);
    memcpy(nc->cmd, cmd, static_cast<size_t>(len));
    nc->cmdlen = len;
    nc->responselen = responselen;
    nc->flags = sync ? KBC_CMDFLAG_SYNC : 0;

    if (q->polling && sync) pckbc_flush_queue(q);
    bool was_idle = q->cmdqueue.empty();
    q->cmdqueue.insert_tail(nc);
    if (was_idle) pckbc_start(t, slot);

    int res = 0;
    if (q->polling) {
        res = sync ? nc->status : 0;
    } else if (!sync) {
        callout_reset(&t->t_cleanup, hz, pckbc_cleanup, t);
        spl_restore(s);
        return 0;
    } else {
        // Woken by completion (the record has left the queue) or by a timeout. A sleep that
        // returns at once (the cold start) cannot see an answer: that is a timeout too.
        while (pckbc_cmdq::linked(nc)) {
            res = timed_sleep(nc, 0, "kbccmd", hz, nullptr);
            if (res != 0 || cold) break;
        }
        if (pckbc_cmdq::linked(nc)) {
            q->cmdqueue.remove(nc);
            pckbc_cleanup(t);
            if (res == 0) res = ETIMEDOUT;
        } else {
            res = nc->status;
        }
    }
    if (sync) {
        if (respbuf != nullptr && res == 0) memcpy(respbuf, nc->response, static_cast<size_t>(responselen));
        q->freequeue.insert_tail(nc);
    }
    spl_restore(s);
    return res;
}

void pckbc_set_inputhandler(pckbc_internal* t, int slot, pckbc_inputfcn func, void* arg, const char* name) {
    if (static_cast<unsigned>(slot) >= PCKBC_NSLOTS) panic("pckbc_set_inputhandler: bad slot %d", slot);
    pckbc_softc* sc = t->t_sc;
    // Recorded before the interrupt is established, so that no byte finds an empty slot.
    sc->inputhandler[slot] = func;
    sc->inputarg[slot] = arg;
    sc->subname[slot] = name;
    if (sc->intr_establish != nullptr) sc->intr_establish(sc, slot);
}

// The timeout callout, or a synchronous command's time-out: everything queued is given up.
void pckbc_cleanup(void* self) {
    auto* t = static_cast<pckbc_internal*>(self);
    printf("pckbc: command timeout\n");
    spl_guard s(IPL_TTY);
    for (pckbc_slotdata* q : t->t_slotdata)
        if (q != nullptr) pckbc_flush_queue(q);
    for (int i = 0; i < KBC_DRAIN && (kbc_status(t) & KBS_DIB); ++i) {
        delay(8);
        (void)kbc_data(t);
    }
    callout_stop(&t->t_cleanup);
}

// At the terminal level.
int pckbcintr(void* vsc) {
    auto* sc = static_cast<pckbc_softc*>(vsc);
    pckbc_internal* t = sc->id;
    int served = 0;
    for (int i = 0; i < KBC_DRAIN; ++i) {
        uint8_t stat = kbc_status(t);
        if (!(stat & KBS_DIB)) break;
        served = 1;
        int slot = (t->t_haveaux && (stat & KBS_AUXDATA)) ? PCKBC_AUX_SLOT : PCKBC_KBD_SLOT;
        pckbc_slotdata* q = t->t_slotdata[slot];
        if (q == nullptr) {
            printf("pckbcintr: no dev for slot %d\n", slot);
            delay(8);
            (void)kbc_data(t);
            continue;
        }
        delay(8);
        uint8_t data = kbc_data(t);
        if (q->polling) {
            q->poll_data = data;
            q->poll_stat = stat;
            break;
        }
        if (!q->cmdqueue.empty() && pckbc_cmdresponse(t, slot, data)) continue;
        if (sc->inputhandler[slot] != nullptr) sc->inputhandler[slot](sc->inputarg[slot], data);
    }
    return served;
}

int pckbc_submatch(device* parent, cfdata* cf, void* aux) {
    auto* pa = static_cast<pckbc_attach_args*>(aux);
    int want = cf->cf_loc[PCKBCCF_SLOT];
    if (want != PCKBCCF_SLOT_DEFAULT && want != pa->pa_slot) return 0;
    return cf->cf_attach->ca_match(parent, cf, aux);
}

int pckbc_print(void* aux, const char* parent_name) {
    auto* pa = static_cast<pckbc_attach_args*>(aux);
    if (parent_name != nullptr) printf("%s (%s slot)", parent_name, pckbc_slot_names[pa->pa_slot]);
    return UNCONF;
}

int pckbc_attach_slot(pckbc_softc* sc, int slot) {
    pckbc_internal* t = sc->id;
    bool alloced = false;
    if (t->t_slotdata[slot] == nullptr) {
        auto* q = static_cast<pckbc_slotdata*>(malloc(sizeof(pckbc_slotdata), M_DEVBUF, M_NOWAIT | M_CANFAIL));
        if (q == nullptr) {
            printf("%s: no memory\n", sc->sc_dv.dev_name);
            return 0;
        }
        pckbc_slotdata_init(q);
        t->t_slotdata[slot] = q;
        alloced = true;
    }
    pckbc_attach_args pa = {t, slot};
    bool found = config_found(&sc->sc_dv, &pa, pckbc_print, pckbc_submatch) != nullptr;
    if (!found && alloced) {
        free(t->t_slotdata[slot], M_DEVBUF);
        t->t_slotdata[slot] = nullptr;
    }
    return found;
}

void pckbc_common_attach(pckbc_softc* sc) {
    pckbc_internal* t = sc->id;
    (void)pckbc_poll_byte(t, PCKBC_KBD_SLOT, 0);
    if (!pckbc_put_cmdbyte(t)) {
        printf("kbc: cmd word write error\n");
        return;
    }
    bool haskbd = pckbc_attach_slot(sc, PCKBC_KBD_SLOT);
    bool hasaux = false;

    // An auxiliary port is there when a byte echoed through it comes back as its own.
    if (!pckbc_send_byte(t->t_iot, t->t_ioh_c, KBC_AUXECHO)) {
        printf("kbc: aux echo error 1\n");
    } else if (!kbc_wait_input(t->t_iot, t->t_ioh_c)) {
        printf("kbc: aux echo error 2\n");
    } else {
        delay(8);
        bus_space_write_1(t->t_iot, t->t_ioh_d, 0, 0x5a);
        if (pckbc_poll_byte(t, PCKBC_AUX_SLOT, 1) != -1) {
            t->t_haveaux = 1;
            hasaux = pckbc_attach_slot(sc, PCKBC_AUX_SLOT);
        }
    }

    if (haskbd) t->t_cmdbyte |= KC8_KENABLE;
    if (hasaux) t->t_cmdbyte |= KC8_MENABLE;
    if (!pckbc_put_cmdbyte(t)) printf("kbc: cmd word write error\n");
}

int pckbc_is_console(bus_space_tag iot, bus_addr_t addr) {
    return pckbc_console && !pckbc_console_attached && pckbc_consdata.t_iot == iot &&
           pckbc_consdata.t_addr == addr;
}

int pckbc_cnattach(bus_space_tag iot, bus_addr_t addr, bus_size_t cmd_offset, int slot) {
    bus_space_handle ioh_d, ioh_c;
    if (i386_memio_map(iot, addr, 1, 0, &ioh_d) != 0) return ENXIO;
    if (i386_memio_map(iot, addr + cmd_offset, 1, 0, &ioh_c) != 0) {
        i386_memio_unmap(iot, ioh_d, 1);
        return ENXIO;
    }
    pckbc_internal* t = &pckbc_consdata;
    memset(t, 0, sizeof *t);
    t->t_iot = iot;
    t->t_ioh_d = ioh_d;
    t->t_ioh_c = ioh_c;
    t->t_addr = addr;
    callout_init(&t->t_cleanup);
    (void)pckbc_poll_byte(t, PCKBC_KBD_SLOT, 0);
    t->t_cmdbyte = KC8_CPU;
    int res;
    if (!pckbc_put_cmdbyte(t)) {
        printf("kbc: cmd word write error\n");
        res = EIO;
    } else {
        res = pckbd_cnattach(t, slot);
    }
    if (res == 0) {
        pckbc_slotdata_init(&pckbc_cons_slotdata);
        t->t_slotdata[slot] = &pckbc_cons_slotdata;
        pckbc_console = 1;
    } else {
        i386_memio_unmap(iot, ioh_c, 1);
        i386_memio_unmap(iot, ioh_d, 1);
    }
    return res;
}
