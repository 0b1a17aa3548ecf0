// IP input, reassembly and forwarding (see inet/ip_var.h for the rules and the byte order).
#include "inet/ip_var.h"

#include "arch/i386/intr.h"
#include "core/hashinit.h"
#include "core/kprintf.h"
#include "core/malloc.h"
#include "core/time.h"
#include "inet/in_var.h"

int ip_forwarding = 0;
int ip_sendredirects = 1;
int ip_defttl = 64;
int ip_forwsrcrt = 1;
int ip_directedbcast = 0;
int ip_allowsrcrt = 1;
int ip_subnetsarelocal = 1;
int ip_mtudisc = 0;
int ip_anonportmin = 49152;
int ip_anonportmax = 65535;
int ip_mtudisc_timeout = 600;
int ip_hostzerobroadcast = 1;
int ip_lowportmin = 600;
int ip_lowportmax = 1023;
int ip_maxfragpackets = 200;
rttimer_queue* ip_mtudisc_timeout_q;

ifqueue ipintrq;
ip_stats ipstat;
uint16_t ip_id;
uint8_t ip_protox[256];
route ipforward_rt;
ipq_head ipq_list;
int ipq_locked;
int ip_nfragpackets;
pool ipqe_pool;

void ip_init() {
    pool_init(&ipqe_pool, sizeof(ipqe), 0, 0, 0, "ipqepl", nullptr);
    ipq_list.init();
    ip_id = static_cast<uint16_t>(time_of_day.tv_sec & 0xffff);
    ipintrq.ifq_maxlen = ipqmaxlen;
    in_ifaddr_list.init();
    in_ifaddr_hash = static_cast<in_ifaddr_chain*>(
        hashinit(IN_IFADDR_HASH_SIZE, HASH_LIST, M_IFADDR, 0, &in_ifaddr_hash_mask));
    if (ip_mtudisc != 0) ip_mtudisc_timeout_q = rt_timer_queue_create(static_cast<uint32_t>(ip_mtudisc_timeout));
}
