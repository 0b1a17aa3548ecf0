// The interface ioctls of group 'i' reached through a socket, with their privilege table,
// and the interface-list request (see net/if_var.h for the rules).
#include "net/if_var.h"

#include "arch/i386/intr.h"
#include "arch/i386/user_access.h"
#include "core/cred.h"
#include "core/lib/libkern.h"
#include "core/param.h"
#include "core/proc.h"
#include "net/domain.h"
#include "net/socketvar.h"

namespace {
// The commands only the superuser may give.
constexpr uint32_t privileged_cmds[] = {
    SIOCIFCREATE, SIOCIFDESTROY, SIOCSIFFLAGS, SIOCSIFMETRIC, SIOCSIFCAP, SIOCSIFMTU,
    SIOCADDMULTI, SIOCDELMULTI, SIOCSIFMEDIA, SIOCSIFPHYADDR, SIOCDIFPHYADDR, SIOCSLIFPHYADDR,
    SIOCSDRVSPEC, SIOCS80211NWID, SIOCS80211NWKEY, SIOCS80211POWER,
};
// Commands passed to the driver's ioctl hook (45 without one).
constexpr uint32_t driver_cmds[] = {
    SIOCADDMULTI, SIOCDELMULTI, SIOCSIFMEDIA, SIOCSIFPHYADDR, SIOCDIFPHYADDR, SIOCSLIFPHYADDR,
    SIOCGIFMEDIA, SIOCGIFPSRCADDR, SIOCGIFPDSTADDR, SIOCGLIFPHYADDR,
};

template <size_t N>
constexpr bool in_table(const uint32_t (&t)[N], uint32_t cmd) {
    for (uint32_t c : t)
        if (c == cmd) return true;
    return false;
}
static_assert(in_table(privileged_cmds, SIOCSIFMEDIA) && !in_table(privileged_cmds, SIOCGIFMEDIA));

// The checksum flags the enabled capabilities imply.
void if_csum_flags_update(ifnet* ifp) {
    struct cap_flag { uint64_t cap; uint32_t flag; uint64_t unless; bool tx; };
    constexpr cap_flag table[] = {
        {IFCAP_CSUM_IPv4, M_CSUM_IPv4, 0, true},
        {IFCAP_CSUM_TCPv4, M_CSUM_TCPv4, 0, true},
        {IFCAP_CSUM_UDPv4, M_CSUM_UDPv4, 0, true},
        {IFCAP_CSUM_TCPv6, M_CSUM_TCPv6, 0, true},
        {IFCAP_CSUM_UDPv6, M_CSUM_UDPv6, 0, true},
        {IFCAP_CSUM_TCPv4_Rx, M_CSUM_TCPv4, IFCAP_CSUM_TCPv4, false},
        {IFCAP_CSUM_UDPv4_Rx, M_CSUM_UDPv4, IFCAP_CSUM_UDPv4, false},
    };
    ifp->if_csum_flags_tx = 0;
    ifp->if_csum_flags_rx = 0;
    for (const cap_flag& c : table) {
        if (!(ifp->if_capenable & c.cap) || (ifp->if_capenable & c.unless)) continue;
        if (c.tx) ifp->if_csum_flags_tx |= c.flag;
        ifp->if_csum_flags_rx |= c.flag;
    }
}

void tell_driver_flags(ifnet* ifp) {
    if (!(if_flags_of(ifp) & IFF_UP) || ifp->if_ioctl == nullptr) return;
    ifreq ifr{};
    ifr.ifru_flags = ifp->if_flags;
    (void)ifp->if_ioctl(ifp, SIOCSIFFLAGS, &ifr);
}
}  // namespace

// Process context.
int ifioctl(socket* so, uint32_t cmd, void* data, proc* p) {
    switch (cmd) {
    case OSIOCGIFCONF:
    case SIOCGIFCONF: return ifconf(cmd, data);
    case SIOCIFCREATE:
    case SIOCIFDESTROY: {
        if (int error = proc_superuser_check(p)) return error;
        char name[IFNAMSIZ];
        memcpy(name, static_cast<ifreq*>(data)->ifr_name, IFNAMSIZ);
        name[IFNAMSIZ - 1] = '\0';
        return cmd == SIOCIFCREATE ? if_clone_create(name) : if_clone_destroy(name);
    }
    case SIOCIFGCLONERS: return if_clone_list(static_cast<if_clonereq*>(data));
    }

    auto* ifr = static_cast<ifreq*>(data);
    ifnet* ifp = ifunit(ifr->ifr_name);
    if (ifp == nullptr) return ENXIO;
    if (in_table(privileged_cmds, cmd))
        if (int error = proc_superuser_check(p)) return error;

    switch (cmd) {
    case SIOCGIFFLAGS: ifr->ifru_flags = ifp->if_flags; return 0;
    case SIOCGIFMETRIC: ifr->ifru_metric = static_cast<int32_t>(ifp->if_data.ifi_metric); return 0;
    case SIOCGIFMTU: ifr->ifru_metric = static_cast<int32_t>(ifp->if_data.ifi_mtu); return 0;
    case SIOCGIFDLT: ifr->ifru_metric = ifp->if_dlt; return 0;
    case SIOCGIFCAP: {
        auto* ifcr = static_cast<ifcapreq*>(data);
        ifcr->ifcr_capabilities = ifp->if_capabilities;
        ifcr->ifcr_capenable = ifp->if_capenable;
        return 0;
    }
    case SIOCSIFFLAGS: {
        const uint16_t want = static_cast<uint16_t>(ifr->ifru_flags);
        if ((if_flags_of(ifp) & IFF_UP) && !(want & IFF_UP)) {
            spl_guard s(IPL_NET);
            if_down(ifp);
        }
        if ((want & IFF_UP) && !(if_flags_of(ifp) & IFF_UP)) {
            spl_guard s(IPL_NET);
            if_up(ifp);
        }
        ifp->if_flags = static_cast<int16_t>((if_flags_of(ifp) & IFF_CANTCHANGE) |
                                             (want & uint16_t(~IFF_CANTCHANGE)));
        if (ifp->if_ioctl != nullptr) (void)ifp->if_ioctl(ifp, cmd, data);
        return 0;
    }
    case SIOCSIFMETRIC:
        ifp->if_data.ifi_metric = static_cast<uint64_t>(static_cast<int64_t>(ifr->ifru_metric));
        return 0;
    case SIOCSIFCAP: {
        auto* ifcr = static_cast<ifcapreq*>(data);
        if (ifcr->ifcr_capenable & ~ifp->if_capabilities) return EINVAL;
        if (ifp->if_ioctl == nullptr) return EOPNOTSUPP;
        spl_guard s(IPL_NET);
        if (ifcr->ifcr_capenable != ifp->if_capenable) {
            ifp->if_capenable = ifcr->ifcr_capenable;
            if_csum_flags_update(ifp);
            tell_driver_flags(ifp);
        }
        return 0;
    }
    case SIOCSIFMTU:
        if (ifp->if_ioctl == nullptr) return EOPNOTSUPP;
        return ifp->if_ioctl(ifp, cmd, data);
    }
    if (in_table(driver_cmds, cmd)) {
        if (ifp->if_ioctl == nullptr) return EOPNOTSUPP;
        return ifp->if_ioctl(ifp, cmd, data);
    }
    if (so->so_proto == nullptr) return EOPNOTSUPP;
    spl_guard s(IPL_SOFTNET);
    return so->so_proto->pr_usrreq(so, PRU_CONTROL, reinterpret_cast<mbuf*>(uintptr_t(cmd)),
                                   static_cast<mbuf*>(data), reinterpret_cast<mbuf*>(ifp), p);
}

// Process context: copies to the user's buffer. Space is charged for every record, copied or
// not, so that a short buffer learns the size a full listing needs.
int ifconf(uint32_t, void* data) {
    auto* ifc = static_cast<struct ifconf*>(data);
    auto* dst = static_cast<char*>(ifc->ifc_buf);
    int space = ifc->ifc_len;
    int error = 0;
    for (ifnet* ifp = ifnet_list.first; ifp != nullptr && error == 0; ifp = ifnet_head::next(ifp)) {
        ifreq ifr{};
        strncpy(ifr.ifr_name, ifp->if_xname, IFNAMSIZ);
        if (ifp->if_addrlist.empty()) {
            if (space >= int(sizeof ifr)) {
                error = copy_to_user(&ifr, dst, sizeof ifr);
                dst += sizeof ifr;
            }
            space -= int(sizeof ifr);
            continue;
        }
        for (ifaddr* ifa = ifp->if_addrlist.first; ifa != nullptr && error == 0;
             ifa = ifaddr_list::next(ifa)) {
            const sockaddr* sa = ifa->ifa_addr;
            if (sa->sa_len <= sizeof(sockaddr)) {
                memset(&ifr.ifru_addr, 0, sizeof ifr.ifru_addr);
                memcpy(&ifr.ifru_addr, sa, sa->sa_len);
                if (space >= int(sizeof ifr)) {
                    error = copy_to_user(&ifr, dst, sizeof ifr);
                    dst += sizeof ifr;
                }
                space -= int(sizeof ifr);
            } else {
                const int excess = sa->sa_len - int(sizeof(sockaddr));
                if (space - excess >= int(sizeof ifr)) {
                    error = copy_to_user(ifr.ifr_name, dst, IFNAMSIZ);
                    if (error == 0) error = copy_to_user(sa, dst + IFNAMSIZ, sa->sa_len);
                    dst += IFNAMSIZ + sa->sa_len;
                }
                space -= IFNAMSIZ + sa->sa_len;
            }
        }
    }
    ifc->ifc_len -= space;
    return error;
}
