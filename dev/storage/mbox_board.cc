// The command interface, probe reset and completion status shared by the mailbox host
// adapters. See mbox_board.h.
#include "dev/storage/mbox_board.h"

#include "arch/i386/isa/isa_machdep.h"
#include "bus/isa/isavar.h"
#include "core/lib/libkern.h"
#include "sys/errno.h"

namespace {
// Drives the command ports of mailbox host adapters by polling, and holds the completion, data
// mapping and ISA match code their drivers share. A command passes through fixed stages: wait for
// idle, drop stale reply bytes, send, receive, wait for completion, acknowledge. The board's state
// is read from its ports each time, so nothing is stored here between calls. For a transfer,
// mbox_load_xfer comes before the command and mbox_unload_xfer after it, with mbox_end_status
// turning the board's codes into the transfer's error.
uint8_t rd(bus_space_tag t, bus_space_handle h, uint32_t port) { return bus_space_read_1(t, h, port); }
void wr(bus_space_tag t, bus_space_handle h, uint32_t port, uint8_t v) { bus_space_write_1(t, h, port, v); }
}  // namespace

bool mbox_reset_board(bus_space_tag iot, bus_space_handle ioh) {
    wr(iot, ioh, MBOX_CTRL_PORT, MBOX_CTRL_HRST | MBOX_CTRL_SRST);
    delay(100);
    for (int i = 0; i < 2000; ++i) {
        // The whole byte is compared, so a further bit such as MBOX_STAT_DF means not ready. An
        // empty bus that reads 0xff therefore never passes for a board.
        if (rd(iot, ioh, MBOX_STAT_PORT) == MBOX_STAT_READY) return true;
        delay(1000);
    }
    return false;
}

int mbox_cmd(const mbox_cmd_proto& proto, bus_space_tag iot, bus_space_handle ioh, const char* name, int icnt,
             const uint8_t* ibuf, int ocnt, uint8_t* obuf) {
    // Held as an int so that -1 in the protocol table matches no opcode byte. At least one input
    // byte is required.
    int opcode = ibuf[0];
    // Counted in polls of 50 us and applied to each byte: 1800000 polls are 90 s, 20000 are 1 s.
    int wait = (opcode == proto.long_op1 || opcode == proto.long_op2) ? 1800000 : 20000;
    auto poll = [&](int polls, auto ready) {
        for (int i = 0; i < polls; ++i) {
            if (ready()) return true;
            delay(50);
        }
        return false;
    };
    if (opcode != MBOX_CMD_MBO_INTR_EN &&
        !poll(20000, [&] { return (rd(iot, ioh, MBOX_STAT_PORT) & MBOX_STAT_IDLE) != 0; })) {
        printf("%s: %s, host not idle(0x%x)\n", name, proto.cmd_name, rd(iot, ioh, MBOX_STAT_PORT));
        return 1;
    }
    // Reply bytes of an earlier command nobody read; bounded, for a board whose data port
    // never empties.
    if (ocnt != 0)
        for (int i = 0; i < 256 && (rd(iot, ioh, MBOX_STAT_PORT) & MBOX_STAT_DF); ++i)
            (void)rd(iot, ioh, MBOX_DATA_PORT);
    for (int i = 0; i < icnt; ++i) {
        // The board must have taken the previous byte before the next is written, or that byte
        // could be lost.
        if (!poll(wait, [&] { return (rd(iot, ioh, MBOX_STAT_PORT) & MBOX_STAT_CDF) == 0; })) {
            if (opcode != MBOX_CMD_REVISION) printf("%s: %s, cmd/data port full\n", name, proto.cmd_name);
            // Part of the command may have been accepted, so the soft reset keeps the next command
            // from being read as its remainder.
            wr(iot, ioh, MBOX_CTRL_PORT, MBOX_CTRL_SRST);
            return 1;
        }
        wr(iot, ioh, MBOX_CMD_PORT, ibuf[i]);
    }
    for (int i = 0; i < ocnt; ++i) {
        if (!poll(wait, [&] { return (rd(iot, ioh, MBOX_STAT_PORT) & MBOX_STAT_DF) != 0; })) {
            // The number printed is how many bytes were due after the missing one: with four
            // expected and the second absent, 2.
            if (proto.report_reply_timeout && opcode != MBOX_CMD_REVISION)
                printf("%s: %s, cmd/data port empty %d\n", name, proto.cmd_name, ocnt - i - 1);
            wr(iot, ioh, MBOX_CTRL_PORT, MBOX_CTRL_SRST);
            return 1;
        }
        obuf[i] = rd(iot, ioh, MBOX_DATA_PORT);
    }
    if (opcode != MBOX_CMD_MBO_INTR_EN && opcode != proto.no_finish_op &&
        !poll(20000, [&] { return (rd(iot, ioh, MBOX_INTR_PORT) & MBOX_INTR_HACC) != 0; })) {
        printf("%s: %s, host not finished(0x%x)\n", name, proto.cmd_name, rd(iot, ioh, MBOX_INTR_PORT));
        return 1;
    }
    // Clears the interrupt state the completion left, so that it is not taken for the next
    // command's.
    wr(iot, ioh, MBOX_CTRL_PORT, MBOX_CTRL_IRST);
    return 0;
}

void mbox_end_status(scsipi_xfer* xs, const char* name, uint8_t host_stat, uint8_t seltimeout, uint8_t target_stat,
                     const uint8_t* sense) {
    // The host status comes first: if the board itself failed, the target's status is not looked
    // at.
    if (host_stat != 0) {
        if (host_stat == seltimeout) {
            xs->error = XERR_SELTIMEOUT;
        } else {
            printf("%s: host_stat %x\n", name, host_stat);
            xs->error = XERR_DRIVER_ERROR;
        }
    } else if (target_stat != 0) {
        if (target_stat == SCSI_CHECK) {
            memcpy(&xs->sense, sense, 32);
            xs->error = XERR_SENSE;
        } else if (target_stat == 0x08) {
            // 0x08 is the SCSI BUSY status; it gets its own error and no message, unlike other
            // unexpected codes.
            xs->error = XERR_BUSY;
        } else {
            printf("%s: target_stat %x\n", name, target_stat);
            xs->error = XERR_DRIVER_ERROR;
        }
    } else {
        xs->resid = 0;
    }
}

int mbox_load_error(int error, const char* name, const char* who, int maxsegs) {
    // A shortage of resources may pass, so it is reported as such and without a message. Other
    // errors are printed and count as driver errors.
    if (error == ENOMEM || error == EAGAIN) return XERR_RESOURCE_SHORTAGE;
    if (error == EFBIG && maxsegs > 0)
        printf("%s: %s, more than %d dma segments\n", name, who, maxsegs);
    else
        printf("%s: error %d loading DMA map\n", name, error);
    return XERR_DRIVER_ERROR;
}

int mbox_load_xfer(bus_dma_tag* t, bus_dmamap_t map, scsipi_xfer* xs, int flags, const char* name, const char* who,
                   int maxsegs) {
    bool in = (xs->control & XFER_DATA_IN) != 0;
    // The result is tested before the sync, since a map that failed to load describes no memory.
    // The caller gets a transfer error code, not an errno.
    int error = t->dmamap_load(t, map, xs->data, uint32_t(xs->data_len), nullptr,
                               flags | (in ? BUS_DMA_READ : BUS_DMA_WRITE));
    if (error != 0) return mbox_load_error(error, name, who, maxsegs);
    if (t->dmamap_sync != nullptr)
        t->dmamap_sync(t, map, 0, map->dm_mapsize, in ? BUS_DMASYNC_PREREAD : BUS_DMASYNC_PREWRITE);
    return 0;
}

void mbox_unload_xfer(bus_dma_tag* t, bus_dmamap_t map, const scsipi_xfer* xs) {
    if (xs->data_len == 0) return;
    // The sync must precede the unload: it needs the loaded map, and after a read it makes the
    // device's data visible to the host.
    if (t->dmamap_sync != nullptr)
        t->dmamap_sync(t, map, 0, map->dm_mapsize,
                       (xs->control & XFER_DATA_IN) ? BUS_DMASYNC_POSTREAD : BUS_DMASYNC_POSTWRITE);
    t->dmamap_unload(t, map);
}

int mbox_isa_match(isa_attach_args* ia, int nports, bool (*find)(bus_space_tag, bus_space_handle, int* irq, int* drq)) {
    if (ia->ia_nio < 1 || ia->ia_ndrq < 1 || ia->ia_nirq < 1) return 0;
    if (ia->ia_pnpname != nullptr || ia->ia_pnpcompatnames != nullptr) return 0;
    int port = ia->ia_io[0].ir_addr;
    // A port must be configured explicitly; this match does not search for boards.
    if (port == ISACF_PORT_DEFAULT) return 0;
    bus_space_tag iot = ia->ia_iot;
    bus_space_handle ioh;
    if (i386_memio_map(iot, static_cast<bus_addr_t>(port), bus_size_t(nports), 0, &ioh) != 0) return 0;
    int irq = -1, drq = -1;
    bool found = find(iot, ioh, &irq, &drq);
    // The ports are mapped only for the probe and released on either outcome, before the answer is
    // judged.
    i386_memio_unmap(iot, ioh, bus_size_t(nports));
    if (!found) return 0;
    // A configured line must equal what the board reports: IRQ 11 in the configuration and 10 on
    // the board is no match. A default accepts either.
    if (ia->ia_irq[0].ir_irq != ISACF_IRQ_DEFAULT && ia->ia_irq[0].ir_irq != irq) return 0;
    if (ia->ia_drq[0].ir_drq != ISACF_DRQ_DEFAULT && ia->ia_drq[0].ir_drq != drq) return 0;
    // The attach arguments are changed only after all checks have passed, so a refusal leaves them
    // as they came.
    ia->ia_nio = 1;
    ia->ia_io[0].ir_size = nports;
    ia->ia_nirq = 1;
    ia->ia_irq[0].ir_irq = irq;
    ia->ia_ndrq = drq == -1 ? 0 : 1;       // a bus-mastering board without a DRQ has none
    ia->ia_drq[0].ir_drq = drq;
    ia->ia_niomem = 0;
    return 1;
}
