// IGMP (versions 1 and 2, host side): reports of the groups this host joined on each
// interface, answers to queries with delayed reports that another member's report
// suppresses, leave messages, and per interface whether a version-1 router was heard.
//
// Rules:
// - Input, the timers, join and leave run at IPL_SOFTNET (joins and leaves come from
//   in_addmulti and in_delmulti, which hold it).
// - A membership's timer counts fast-timer ticks (200 ms) until its next report; 0: none.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/util.h"
#include "netinet/in.h"

struct ifnet;
struct in_multi;
struct mbuf;

struct igmp_msg {                          // 8 bytes on the wire
    uint8_t igmp_type;
    uint8_t igmp_code;                     // maximum response time, tenths of a second
    uint16_t igmp_cksum;
    in_addr igmp_group;
};
static_assert(size_is<igmp_msg, 8>() && offsetof(igmp_msg, igmp_group) == 4);
constexpr int IGMP_MINLEN = 8;

enum : uint8_t {
    IGMP_HOST_MEMBERSHIP_QUERY = 0x11,
    IGMP_v1_HOST_MEMBERSHIP_REPORT = 0x12,
    IGMP_v2_HOST_MEMBERSHIP_REPORT = 0x16,
    IGMP_HOST_LEAVE_MESSAGE = 0x17,
};

// Membership states (in_multi::inm_state).
enum : uint32_t {
    IGMP_DELAYING_MEMBER = 1,              // a report is due when the timer runs out
    IGMP_IDLE_MEMBER = 2,
    IGMP_LAZY_MEMBER = 3,
    IGMP_SLEEPING_MEMBER = 4,
    IGMP_AWAKENING_MEMBER = 5,
};

constexpr int IGMP_v1_ROUTER = 1, IGMP_v2_ROUTER = 2;
constexpr uint32_t IGMP_MAX_HOST_REPORT_DELAY = 10;    // seconds
constexpr uint32_t IGMP_FASTHZ = 5;                    // fast-timer ticks a second
constexpr uint32_t IGMP_AGE_THRESHOLD = 540;           // slow ticks of version-1 presence

struct router_info {                       // one per interface that has memberships
    ifnet* rti_ifp;
    int rti_type;                          // IGMP_v1_ROUTER or IGMP_v2_ROUTER
    uint32_t rti_age;                      // slow ticks since the last version-1 query
    router_info* rti_next;
};

struct igmp_stats {                        // 64-bit counters, in this order
    uint64_t igps_rcv_total;
    uint64_t igps_rcv_tooshort;
    uint64_t igps_rcv_badsum;
    uint64_t igps_rcv_queries;
    uint64_t igps_rcv_badqueries;
    uint64_t igps_rcv_reports;
    uint64_t igps_rcv_badreports;
    uint64_t igps_rcv_ourreports;
    uint64_t igps_snd_reports;
};
static_assert(size_is<igmp_stats, 9 * 8>());

extern igmp_stats igmpstat;
extern int igmp_timers_are_running;
extern router_info* rti_head;

void igmp_init();
// Input slot: (m, int iphlen, int proto), ip_len in host order; consumes m.
void igmp_input(mbuf* m, ...);
void igmp_joingroup(in_multi* inm);
void igmp_leavegroup(in_multi* inm);
void igmp_fasttimo();
void igmp_slowtimo();
void igmp_sendpkt(in_multi* inm, int type);
// The interface's router record (made when missing), linked to the membership; the report
// type to use. Without a record (no memory) the version-2 report is used.
int igmp_router_fill(in_multi* inm);
router_info* igmp_router_find(ifnet* ifp);
