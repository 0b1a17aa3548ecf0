// The PDQ core's rings: the adapter command queue (one command in flight), the receive and
// host-SMT rings (three 2048-byte buffers per frame) and the transmit ring (one descriptor
// per DMA segment). See pdqvar.h.
#include "dev/nic/pdqvar.h"

#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "net/mbuf.h"

namespace {

struct cmd_info {
    uint32_t request_len, response_len;
    const char* name;
};
constexpr cmd_info cmd_table[] = {
    {4, 12, "Start"},          {64, 12, "Filter Set"},     {4, 40, "Filter Get"},       {20, 12, "Chars Set"},
    {4, 240, "Status Chars Get"}, {0, 0, "Counters Get"}, {0, 0, "Counters Set"},     {500, 12, "Addr Filter Set"},
    {4, 508, "Addr Filter Get"}, {4, 12, "Error Log Clear"}, {4, 12, "Error Log Set"}, {4, 12, "FDDI MIB Get"},
    {4, 12, "DEC Ext MIB Get"}, {4, 12, "DEC Specific Get"}, {4, 12, "SNMP Set"},     {0, 0, "N/A"},
    {4, 12, "SMT MIB Get"},    {4, 12, "SMT MIB Set"},     {0, 0, "Bogus CMD"},
};

constexpr uint32_t CMD_MASK = PDQ_RING_COMMAND - 1, TX_MASK = PDQ_RING_TRANSMIT - 1;

void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t roundup16(uint32_t n) { return (n + 15) & ~15u; }

void write_cmd_producers(pdq_t* pdq) {
    const pdq_command_info_t& ci = pdq->pdq_command_info;
    pdq_write_csr(pdq, pdq->pdq_csrs.cmd_response_producer, ci.ci_response_producer | ci.ci_response_completion << 8);
    pdq_write_csr(pdq, pdq->pdq_csrs.cmd_request_producer, ci.ci_request_producer | ci.ci_request_completion << 8);
}

uint32_t descriptor_offset(const pdq_t* pdq, const pdq_descriptor* d) {
    return static_cast<uint32_t>(reinterpret_cast<const uint8_t*>(d) - pdq->pdq_dbp);
}

// Posts `m` for receive at descriptor `d`: first of a group or not.
void post_rx(pdq_t* pdq, pdq_descriptor* d, mbuf* m, bool first) {
    d->word0 = pdq_rxd_word0(first, first ? PDQ_RX_SEGCNT - 1 : 0, PDQ_DATABUF_SIZE / 16);
    d->addr = pdq_ifsubr_databuf_busaddr(m);
    pdq_ifsubr_sync_databuf(pdq, m, 0, PDQ_DATABUF_SIZE, BUS_DMASYNC_PREREAD);
    pdq_ifsubr_sync_descriptors(pdq, descriptor_offset(pdq, d), sizeof *d, BUS_DMASYNC_PREWRITE);
}

}  // namespace

const char* pdq_cmd_name(uint32_t c) {
    return c < sizeof cmd_table / sizeof cmd_table[0] ? cmd_table[c].name : "unknown";
}

uint32_t pdq_type2_producer(const pdq_t* pdq) {
    const pdq_rx_info_t& rx = pdq->pdq_rx_info;
    const pdq_tx_info_t& tx = pdq->pdq_tx_info;
    return rx.rx_producer | tx.tx_producer << 8 | rx.rx_completion << 16 | tx.tx_completion << 24;
}

void pdq_queue_commands(pdq_t* pdq) {
    pdq_command_info_t& ci = pdq->pdq_command_info;
    if (ci.ci_command_active || ci.ci_pending_commands == 0) return;
    uint32_t code = PDQC_SMT_MIB_SET;
    while (!(ci.ci_pending_commands & PDQ_BITMASK(code))) {
        if (code == 0) {                   // only bits no command has: drop them
            ci.ci_pending_commands = 0;
            return;
        }
        --code;
    }
    ci.ci_pending_commands &= ~PDQ_BITMASK(code);

    const cmd_info& info = cmd_table[code];
    uint32_t len = roundup16(info.request_len);
    if (roundup16(info.response_len) > len) len = roundup16(info.response_len);
    auto* req = reinterpret_cast<pdq_descriptor*>(pdq->pdq_dbp + PDQ_DB_CMD_REQUESTS) + ci.ci_request_producer;
    req->word0 = PDQ_TXD_SOP | PDQ_TXD_EOP | pdq_txd_word0(len);
    ci.ci_queued_commands[ci.ci_request_producer] = code;

    uint8_t* buf = ci.ci_request_bufstart;
    memset(buf, 0, len);
    put32(buf, code);
    switch (code) {
    case PDQC_FILTER_SET: {
        const uint32_t f = pdq->pdq_flags;
        const uint32_t items[][2] = {{PDQ_ITEM_IND_GROUP_PROM, (f & PDQ_PROMISC) ? 1u : 0u},
                                     {PDQ_ITEM_GROUP_PROM, (f & PDQ_ALLMULTI) ? 1u : 0u},
                                     {PDQ_ITEM_SMT_PROM, (f & PDQ_PROMISC) && (f & PDQ_PASS_SMT) ? 1u : 0u},
                                     {PDQ_ITEM_SMT_USER, (f & PDQ_PASS_SMT) ? 1u : 0u}};
        uint8_t* p = buf + 4;
        for (auto& it : items) {
            put32(p, it[0]);
            put32(p + 4, it[1]);
            p += 8;
        }
        put32(p, PDQ_ITEM_EOL);
        break;
    }
    case PDQC_ADDR_FILTER_SET:
        memset(buf + 4, 0xff, 6);
        pdq_ifsubr_addr_fill(pdq, buf + 12, PDQ_ADDR_FILTER_ENTRIES - 1);
        break;
    case PDQC_SNMP_SET:
        put32(buf + 4, PDQ_SNMP_FULL_DUPLEX_ENABLE);
        put32(buf + 8, (pdq->pdq_flags & PDQ_WANT_FDX) ? 1 : 2);
        break;
    default: break;
    }
    pdq_ifsubr_sync_descriptors(pdq, PDQ_DB_CMD_REQUEST_BUF, len, BUS_DMASYNC_PREWRITE);
    pdq_ifsubr_sync_descriptors(pdq, descriptor_offset(pdq, req), sizeof *req, BUS_DMASYNC_PREWRITE);
    ci.ci_request_producer = (ci.ci_request_producer + 1) & CMD_MASK;
    pdq_ifsubr_sync_descriptors(pdq, PDQ_DB_CMD_RESPONSE_BUF, PDQ_CMD_BUF_SIZE, BUS_DMASYNC_PREREAD);
    ci.ci_response_producer = (ci.ci_response_producer + 1) & CMD_MASK;
    ci.ci_command_active = 1;
    write_cmd_producers(pdq);
}

void pdq_process_command_responses(pdq_t* pdq) {
    pdq_command_info_t& ci = pdq->pdq_command_info;
    // An answer counts only while a command is in flight and the adapter says it consumed it.
    if (!ci.ci_command_active || (pdq->pdq_cbp[PDQ_CB_CMD_RESPONSES] & CMD_MASK) == ci.ci_response_completion)
        return;
    pdq_ifsubr_sync_descriptors(pdq, PDQ_DB_CMD_RESPONSE_BUF, PDQ_CMD_BUF_SIZE, BUS_DMASYNC_POSTREAD);
    const uint8_t* rsp = ci.ci_response_bufstart;
    uint32_t code = pdq_le32(rsp + 4);
    if (code == PDQC_STATUS_CHARS_GET && (pdq->pdq_flags & PDQ_PRINTCHARS)) {
        pdq->pdq_flags &= ~PDQ_PRINTCHARS;
        pdq_print_fddi_chars(pdq, rsp);
    } else if (code == PDQC_DEC_EXT_MIB_GET) {
        if (pdq_le32(rsp + PDQ_DEC_EXT_FDX_STATE) != 0) pdq->pdq_flags |= PDQ_IS_FDX;
        else pdq->pdq_flags &= ~PDQ_IS_FDX;
    }
    ci.ci_request_completion = (ci.ci_request_completion + 1) & CMD_MASK;
    ci.ci_response_completion = (ci.ci_response_completion + 1) & CMD_MASK;
    ci.ci_command_active = 0;
    if (ci.ci_pending_commands != 0) pdq_queue_commands(pdq);
    else write_cmd_producers(pdq);
}

void pdq_process_received_data(pdq_t* pdq, pdq_rx_info_t* rx, pdq_descriptor* descs, uint32_t completion_goal,
                               uint32_t ring_mask) {
    uint32_t completion = rx->rx_completion, producer = rx->rx_producer;
    // Whole groups the adapter reports back, and no more than were posted to it.
    uint32_t posted = (producer - completion) & ring_mask;
    uint32_t reported = (completion_goal - completion) & ring_mask;
    uint32_t groups = (reported < posted ? reported : posted) / PDQ_RX_SEGCNT;
    auto recycle_one = [&](mbuf* m) {
        rx->rx_buffers[completion] = nullptr;
        rx->rx_buffers[producer] = m;
        post_rx(pdq, &descs[producer], m, (producer - rx->rx_producer) % PDQ_RX_SEGCNT == 0);
        producer = (producer + 1) & ring_mask;
        completion = (completion + 1) & ring_mask;
    };
    for (; groups > 0; --groups) {
        mbuf* m0 = rx->rx_buffers[completion];
        mbuf* bufs[PDQ_RX_SEGCNT];
        for (uint32_t i = 0; i < PDQ_RX_SEGCNT; ++i) bufs[i] = rx->rx_buffers[(completion + i) & ring_mask];
        pdq_ifsubr_sync_databuf(pdq, m0, 0, 4, BUS_DMASYNC_POSTREAD);
        const uint8_t* data = mtod<uint8_t>(m0);
        uint32_t status = pdq_le32(data);
        uint32_t len = pdq_rxs_len(status);
        bool accept = false;
        if (status & PDQ_RXS_ERROR) {
            uint32_t reason = pdq_rxs_reason(status);
            if ((status & PDQ_RXS_CRC_FLAG) && reason != 0 && reason != 7) {
                pdq_ifsubr_sync_databuf(pdq, m0, 4, 16, BUS_DMASYNC_POSTREAD);
                printf("%s:  MAC CRC error (source=%x-%x-%x-%x-%x-%x)\n", pdq->pdq_os_name, data[14], data[15],
                       data[16], data[17], data[18], data[19]);
            }
        } else {
            pdq_ifsubr_sync_databuf(pdq, m0, 4, 4, BUS_DMASYNC_POSTREAD);
            switch (data[PDQ_RX_FC_OFFSET] >> 4) {
            case 0x4: accept = len >= 37 && len <= 4495; break;
            case 0x5: case 0x6: case 0xD: case 0xE: accept = len >= 20 && len <= 4495; break;
            default: break;
            }
        }
        uint32_t segs = accept ? (len + 2050) / 2048 : 0;
        mbuf* fresh[PDQ_RX_SEGCNT] = {};
        for (uint32_t i = 0; i < segs; ++i)
            if ((fresh[i] = pdq_ifsubr_databuf_alloc(pdq)) == nullptr) {
                for (uint32_t j = 0; j < i; ++j) pdq_ifsubr_databuf_free(pdq, fresh[j]);
                accept = false;
                break;
            }
        if (!accept) {
            for (mbuf* m : bufs) recycle_one(m);
            continue;
        }
        // The frame's buffers go up; the fresh ones (and the group's unused buffers) take
        // their place in the ring.
        m0->m_data += 4;
        for (uint32_t i = 0; i < segs; ++i) {
            mbuf* m = bufs[i];
            m->m_len = segs == 1 ? static_cast<int>(len - 1)
                       : i == 0  ? 2044
                       : i + 1 < segs ? 2048 : static_cast<int>(len - segs * 2048 + 2051);
            m->m_next = i + 1 < segs ? bufs[i + 1] : nullptr;
        }
        for (uint32_t i = 0; i < PDQ_RX_SEGCNT; ++i) recycle_one(i < segs ? fresh[i] : bufs[i]);
        pdq_ifsubr_receive(pdq, m0, len - 1, pdq_rxs_class(status) >= 2);
    }
    rx->rx_completion = completion;
    rx->rx_producer = producer;

    // Refill: new groups while fewer buffers than the target are with the adapter.
    while (rx->rx_free > PDQ_RX_SEGCNT && rx->rx_free > rx->rx_target) {
        mbuf* m[PDQ_RX_SEGCNT];
        for (uint32_t i = 0; i < PDQ_RX_SEGCNT; ++i) {
            uint32_t slot = (rx->rx_producer + i) & ring_mask;
            m[i] = rx->rx_buffers[slot];
            if (m[i] == nullptr && (m[i] = rx->rx_buffers[slot] = pdq_ifsubr_databuf_alloc(pdq)) == nullptr) return;
        }
        for (uint32_t i = 0; i < PDQ_RX_SEGCNT; ++i)
            post_rx(pdq, &descs[(rx->rx_producer + i) & ring_mask], m[i], i == 0);
        rx->rx_producer = (rx->rx_producer + PDQ_RX_SEGCNT) & ring_mask;
        rx->rx_free -= PDQ_RX_SEGCNT;
    }
}

int pdq_queue_transmit_data(pdq_t* pdq, mbuf* m) {
    pdq_tx_info_t& tx = pdq->pdq_tx_info;
    auto* map = reinterpret_cast<bus_dmamap_t>(m->m_pkthdr.rcvif);
    const uint32_t n = static_cast<uint32_t>(map->dm_nsegs);
    if (tx.tx_free < n || tx.tx_free == 0) {
        uint32_t before = tx.tx_free;
        if (tx.tx_free != 0) {
            pdq_ifsubr_sync_consumer(pdq, BUS_DMASYNC_POSTREAD);
            pdq_process_transmitted_data(pdq);
        }
        if (tx.tx_free == before || tx.tx_free < n) {
            pdq->pdq_intrmask |= PDQ_HOST_INT_TX_ENABLE;
            pdq_write_csr(pdq, pdq->pdq_csrs.host_int_enable, pdq->pdq_intrmask);
            return 0;
        }
    }
    auto* descs = reinterpret_cast<pdq_descriptor*>(pdq->pdq_dbp + PDQ_DB_TRANSMITS);
    const uint32_t first = tx.tx_producer;
    uint32_t last = first;
    for (int i = 0; i < map->dm_nsegs; ++i) {
        last = tx.tx_producer;
        descs[last] = {pdq_txd_word0(map->dm_segs[i].ds_len), map->dm_segs[i].ds_addr};
        pdq_ifsubr_sync_descriptors(pdq, PDQ_DB_TRANSMITS + last * 8, 8, BUS_DMASYNC_PREWRITE);
        --tx.tx_free;
        tx.tx_producer = (tx.tx_producer + 1) & TX_MASK;
    }
    tx.tx_descriptor_count[first] = static_cast<uint8_t>(n);
    descs[first].word0 |= PDQ_TXD_SOP;
    descs[last].word0 |= PDQ_TXD_EOP;
    pdq_ifsubr_sync_descriptors(pdq, PDQ_DB_TRANSMITS + first * 8, 8, BUS_DMASYNC_PREWRITE);
    pdq_ifsubr_sync_descriptors(pdq, PDQ_DB_TRANSMITS + last * 8, 8, BUS_DMASYNC_PREWRITE);
    m->m_nextpkt = nullptr;
    if (tx.tx_tail != nullptr) tx.tx_tail->m_nextpkt = m;
    else tx.tx_head = m;
    tx.tx_tail = m;
    pdq_write_csr(pdq, pdq->pdq_csrs.type2_producer, pdq_type2_producer(pdq));
    return 1;
}

void pdq_process_transmitted_data(pdq_t* pdq) {
    pdq_tx_info_t& tx = pdq->pdq_tx_info;
    const uint32_t goal = (pdq->pdq_cbp[PDQ_CB_TRANSMITS] | pdq->pdq_cbp[PDQ_CB_TRANSMITS + 1] << 8) & TX_MASK;
    const uint32_t start = tx.tx_completion;
    bool done = false;
    while (tx.tx_completion != goal) {
        uint32_t n = tx.tx_descriptor_count[tx.tx_completion];
        mbuf* m = tx.tx_head;
        if (m == nullptr || n == 0) break;  // the adapter reports more than was handed to it
        // The adapter publishes its index as it reads descriptors, also inside a frame: a
        // frame is done only once its last descriptor lies behind the index.
        if (n > ((goal - tx.tx_completion) & TX_MASK)) break;
        tx.tx_head = m->m_nextpkt;
        if (tx.tx_head == nullptr) tx.tx_tail = nullptr;
        m->m_nextpkt = nullptr;
        tx.tx_descriptor_count[tx.tx_completion] = 0;
        pdq_ifsubr_tx_done(pdq, m);
        tx.tx_free += n;
        tx.tx_completion = (tx.tx_completion + n) & TX_MASK;
        done = true;
    }
    if (tx.tx_completion != start) {
        pdq->pdq_intrmask &= ~PDQ_HOST_INT_TX_ENABLE;
        pdq_write_csr(pdq, pdq->pdq_csrs.host_int_enable, pdq->pdq_intrmask);
        pdq_ifsubr_restart_tx(pdq);
    }
    if (done) pdq_write_csr(pdq, pdq->pdq_csrs.type2_producer, pdq_type2_producer(pdq));
}

void pdq_databuf_queue_flush(pdq_t* pdq) {
    pdq_tx_info_t& tx = pdq->pdq_tx_info;
    while (mbuf* m = tx.tx_head) {
        tx.tx_head = m->m_nextpkt;
        m->m_nextpkt = nullptr;
        pdq_ifsubr_databuf_free(pdq, m);
    }
    tx.tx_tail = nullptr;
}

void pdq_flush_transmitter(pdq_t* pdq) {
    pdq_tx_info_t& tx = pdq->pdq_tx_info;
    pdq_databuf_queue_flush(pdq);
    memset(tx.tx_descriptor_count, 0, sizeof tx.tx_descriptor_count);
    tx.tx_free = PDQ_RING_TRANSMIT - 1;
    tx.tx_completion = tx.tx_producer;
    pdq->pdq_cbp[PDQ_CB_TRANSMITS] = static_cast<uint8_t>(tx.tx_producer);
    pdq->pdq_cbp[PDQ_CB_TRANSMITS + 1] = 0;
    pdq_ifsubr_sync_consumer(pdq, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
    pdq_write_csr(pdq, pdq->pdq_csrs.type2_producer, pdq_type2_producer(pdq));
}
