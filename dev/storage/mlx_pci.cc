// The Mylex RAID controllers on PCI: identification of the register interface, the window,
// the interrupt, and the register routines of interfaces 2/3, 4 and 5. See mlxvar.h.
//
// The routines run at IPL_BIO (the core's interrupt, submission and polling) and, for the
// handshake, during attach. They keep no state but the handshake-started flag.
#include "arch/i386/clock.h"
#include "arch/i386/intr.h"
#include "bus/pci/pcivar.h"
#include "core/kprintf.h"
#include "dev/storage/mlxvar.h"

constinit const cfattach mlx_pci_ca = {
    .ca_devsize = sizeof(mlx_softc),
    .ca_match = mlx_pci_match,
    .ca_attach = mlx_pci_attach,
    .ca_detach = nullptr,
    .ca_activate = nullptr,
};

namespace {
struct mlx_pci_ident {
    uint16_t vendor, product, subvendor, subproduct;
    int iftype;
};
constexpr mlx_pci_ident mlx_pci_idents[] = {
    {0x1069, 0x0001, 0, 0, 2},
    {0x1069, 0x0002, 0, 0, 3},
    {0x1069, 0x0010, 0, 0, 4},
    {0x1011, 0x1065, 0x1069, 0x0020, 5},
};

uint8_t rd1(mlx_softc* sc, int r) { return bus_space_read_1(sc->mlx_iot, sc->mlx_ioh, r); }
uint16_t rd2(mlx_softc* sc, int r) { return bus_space_read_2(sc->mlx_iot, sc->mlx_ioh, r); }
uint32_t rd4(mlx_softc* sc, int r) { return bus_space_read_4(sc->mlx_iot, sc->mlx_ioh, r); }
void wr1(mlx_softc* sc, int r, uint8_t v) { bus_space_write_1(sc->mlx_iot, sc->mlx_ioh, r, v); }
void wr4(mlx_softc* sc, int r, uint32_t v) { bus_space_write_4(sc->mlx_iot, sc->mlx_ioh, r, v); }

void copy_mailbox(mlx_softc* sc, int reg, const mlx_ccb* mc, int n) {
    for (int i = 0; i < n; ++i) wr1(sc, reg + i, mc->mc_mbox[i]);
}

// ---- Interfaces 2 and 3.
int mlx_v3_submit(mlx_softc* sc, mlx_ccb* mc) {
    if (rd1(sc, MLX_V3_IDBR) & MLX_IDB_FULL) return 0;
    copy_mailbox(sc, MLX_V3_MAILBOX, mc, MLX_V3_MAILBOX_BYTES);
    wr1(sc, MLX_V3_IDBR, MLX_IDB_FULL);
    return 1;
}

int mlx_v3_findcomplete(mlx_softc* sc, unsigned* slot, unsigned* status) {
    if ((rd1(sc, MLX_V3_ODBR) & MLX_ODB_SAVAIL) == 0) return 0;
    *slot = rd1(sc, MLX_V3_STATUS_IDENT);
    *status = rd2(sc, MLX_V3_STATUS);
    wr1(sc, MLX_V3_ODBR, MLX_ODB_SAVAIL);
    wr1(sc, MLX_V3_IDBR, MLX_DB_ACK_STATUS);
    return 1;
}

void mlx_v3_intaction(mlx_softc* sc, int enable) { wr1(sc, MLX_V3_IER, enable ? 1 : 0); }

// One handshake step for any interface: `done` says whether the inbound doorbell shows the
// firmware finished; the message is acknowledged with `ack`.
int handshake(mlx_softc* sc, int idbr, bool wide, bool done_when_set, int fwerror, int mailbox, uint8_t ack,
              int* error, int* param1, int* param2) {
    if ((sc->mlx_flags & MLXF_FW_HANDSHAKE) == 0) {
        if (wide) wr4(sc, idbr, MLX_DB_ACK_STATUS);
        else wr1(sc, idbr, MLX_DB_ACK_STATUS);
        delay(1000);
        sc->mlx_flags |= MLXF_FW_HANDSHAKE;
    }
    uint32_t db = wide ? rd4(sc, idbr) : rd1(sc, idbr);
    bool busy_bit = (db & MLX_IDB_INIT_BUSY) != 0;
    if (busy_bit == done_when_set) return 0;
    uint8_t fw = rd1(sc, fwerror);
    if ((fw & MLX_FWERROR_PENDING) == 0) return 1;
    *error = fw & ~MLX_FWERROR_PENDING & 0xff;
    *param1 = rd1(sc, mailbox);
    *param2 = rd1(sc, mailbox + 1);
    wr1(sc, fwerror, ack);
    return 2;
}

int mlx_v3_fw_handshake(mlx_softc* sc, int* error, int* p1, int* p2) {
    return handshake(sc, MLX_V3_IDBR, false, false, MLX_V3_FWERROR, MLX_V3_MAILBOX, 0, error, p1, p2);
}

// ---- Interface 4: 32-bit doorbells and mask.
int mlx_v4_submit(mlx_softc* sc, mlx_ccb* mc) {
    if (rd4(sc, MLX_V4_IDBR) & MLX_IDB_FULL) return 0;
    copy_mailbox(sc, MLX_V4_MAILBOX, mc, MLX_MAILBOX);
    wr4(sc, MLX_V4_IDBR, MLX_IDB_FULL);
    return 1;
}

int mlx_v4_findcomplete(mlx_softc* sc, unsigned* slot, unsigned* status) {
    if ((rd4(sc, MLX_V4_ODBR) & MLX_ODB_SAVAIL) == 0) return 0;
    *slot = rd1(sc, MLX_V4_STATUS_IDENT);
    *status = rd2(sc, MLX_V4_STATUS);
    wr4(sc, MLX_V4_ODBR, MLX_ODB_SAVAIL);
    wr4(sc, MLX_V4_IDBR, MLX_DB_ACK_STATUS);
    return 1;
}

void mlx_v4_intaction(mlx_softc* sc, int enable) { wr4(sc, MLX_V4_IER, enable ? 0xfb : 0xff); }

int mlx_v4_fw_handshake(mlx_softc* sc, int* error, int* p1, int* p2) {
    return handshake(sc, MLX_V4_IDBR, true, false, MLX_V4_FWERROR, MLX_V4_MAILBOX, 0, error, p1, p2);
}

// ---- Interface 5: the inbound doorbell's senses are inverted.
int mlx_v5_submit(mlx_softc* sc, mlx_ccb* mc) {
    if ((rd1(sc, MLX_V5_IDBR) & MLX_IDB_FULL) == 0) return 0;
    copy_mailbox(sc, MLX_V5_MAILBOX, mc, MLX_MAILBOX);
    wr1(sc, MLX_V5_IDBR, MLX_IDB_FULL);
    return 1;
}

int mlx_v5_findcomplete(mlx_softc* sc, unsigned* slot, unsigned* status) {
    if ((rd1(sc, MLX_V5_ODBR) & MLX_ODB_SAVAIL) == 0) return 0;
    *slot = rd1(sc, MLX_V5_STATUS_IDENT);
    *status = rd2(sc, MLX_V5_STATUS);
    wr1(sc, MLX_V5_ODBR, MLX_ODB_SAVAIL);
    wr1(sc, MLX_V5_IDBR, MLX_DB_ACK_STATUS);
    return 1;
}

void mlx_v5_intaction(mlx_softc* sc, int enable) { wr1(sc, MLX_V5_IER, enable ? 0xfb : 0x04); }

int mlx_v5_fw_handshake(mlx_softc* sc, int* error, int* p1, int* p2) {
    return handshake(sc, MLX_V5_IDBR, false, true, MLX_V5_FWERROR, MLX_V5_MAILBOX, 0xff, error, p1, p2);
}

const mlx_pci_ident* lookup(const pci_attach_args* pa) {
    for (const mlx_pci_ident& m : mlx_pci_idents) {
        if (pci_vendor(pa->pa_id) != m.vendor || pci_product(pa->pa_id) != m.product) continue;
        if (m.subvendor == 0 && m.subproduct == 0) return &m;
        uint32_t sub = pci_conf_read(pa->pa_pc, pa->pa_tag, PCI_SUBSYS_ID_REG);
        if ((sub & 0xffff) == m.subvendor && (sub >> 16) == m.subproduct) return &m;
    }
    return nullptr;
}
}  // namespace

int mlx_pci_match(device*, cfdata*, void* aux) { return lookup(static_cast<pci_attach_args*>(aux)) != nullptr; }

// Autoconfiguration context. A failure leaves the device without a working core.
void mlx_pci_attach(device*, device* self, void* aux) {
    auto* sc = reinterpret_cast<mlx_softc*>(self);
    auto* pa = static_cast<pci_attach_args*>(aux);
    pci_chipset_tag pc = pa->pa_pc;
    const char* name = sc->mlx_dv.dev_name;
    const mlx_pci_ident* m = lookup(pa);
    if (m == nullptr) return;
    sc->mlx_dmat = pa->pa_dmat;
    sc->mlx_iftype = m->iftype;
    printf(": Mylex RAID (v%d interface)\n", m->iftype);

    int ioreg = -1, memreg = -1;
    for (int reg : {0x10, 0x14}) {
        uint32_t bar = pci_conf_read(pc, pa->pa_tag, reg);
        if (bar & 1) {
            if (ioreg < 0 && (bar & ~0x3u) != 0) ioreg = reg;
        } else if (memreg < 0 && (bar & ~0xfu) != 0) {
            memreg = reg;
        }
    }
    bus_space_tag memt = 0, iot = 0;
    bus_space_handle memh = 0, ioh = 0;
    bool mem_ok = memreg >= 0 && pci_bar_map(pa, memreg, PCI_MAPREG_TYPE_MEM, 0, &memt, &memh, nullptr, nullptr) == 0;
    bool io_ok = ioreg >= 0 && pci_bar_map(pa, ioreg, PCI_MAPREG_TYPE_IO, 0, &iot, &ioh, nullptr, nullptr) == 0;
    if (mem_ok) {
        sc->mlx_iot = memt;
        sc->mlx_ioh = memh;
    } else if (io_ok) {
        sc->mlx_iot = iot;
        sc->mlx_ioh = ioh;
    } else {
        printf("%s: can't map i/o or memory space\n", name);
        return;
    }
    pci_conf_write(pc, pa->pa_tag, PCI_COMMAND_STATUS_REG,
                   pci_conf_read(pc, pa->pa_tag, PCI_COMMAND_STATUS_REG) | PCI_COMMAND_MASTER_ENABLE);

    pci_intr_handle ih;
    if (pci_intr_map(pa, &ih) != 0) {
        printf("%s: can't map interrupt\n", name);
        return;
    }
    const char* intrstr = pci_intr_string(pc, ih);
    sc->mlx_ih = pci_intr_establish(pc, ih, IPL_BIO, mlx_intr, sc);
    if (sc->mlx_ih == nullptr) {
        printf("%s: can't establish interrupt", name);
        if (intrstr != nullptr) printf(" at %s", intrstr);
        printf("\n");
        return;
    }
    switch (m->iftype) {
    case 4:
        sc->mlx_submit = mlx_v4_submit;
        sc->mlx_findcomplete = mlx_v4_findcomplete;
        sc->mlx_intaction = mlx_v4_intaction;
        sc->mlx_fw_handshake = mlx_v4_fw_handshake;
        break;
    case 5:
        sc->mlx_submit = mlx_v5_submit;
        sc->mlx_findcomplete = mlx_v5_findcomplete;
        sc->mlx_intaction = mlx_v5_intaction;
        sc->mlx_fw_handshake = mlx_v5_fw_handshake;
        break;
    default:
        sc->mlx_submit = mlx_v3_submit;
        sc->mlx_findcomplete = mlx_v3_findcomplete;
        sc->mlx_intaction = mlx_v3_intaction;
        sc->mlx_fw_handshake = mlx_v3_fw_handshake;
        break;
    }
    sc->mlx_reset = nullptr;
    mlx_init(sc, intrstr);
    // A core that did not come up gives its interrupt back.
    if ((sc->mlx_flags & MLXF_INITOK) == 0) {
        pci_intr_disestablish(pc, sc->mlx_ih);
        sc->mlx_ih = nullptr;
    }
}
