#!/usr/bin/python3
"""Makes the filter machine's differential corpus: packets built with scapy, filter programs
compiled by tcpdump from capture-filter expressions, and for each expression the packets that
tshark's display filter of the same condition accepts.

Usage: bpf_corpus.py OUTDIR. Writes OUTDIR/corpus.pcap and OUTDIR/cases.txt:
  PACKET <hex bytes>                     one line a packet, in capture order
  EXPR <capture filter>                  then PROG n, n lines "code jt jf k", and
  ACCEPT <packet numbers, 1-based>       the judge's verdict
Exits 77 when scapy, tcpdump or tshark is missing.
"""
import os
import shutil
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

try:
    from scapy.all import (ARP, Dot1Q, Ether, ICMP, IP, IPv6, Raw, TCP, UDP, IPOption_NOP,
                           IPOption_RR, wrpcap)
except ImportError:
    sys.exit(77)
if shutil.which("tcpdump") is None or shutil.which("tshark") is None:
    sys.exit(77)

US, PEER, BCAST = "02:00:00:00:00:01", "02:00:00:00:00:02", "ff:ff:ff:ff:ff:ff"


def packets():
    e = Ether(src=US, dst=PEER)
    r = Ether(src=PEER, dst=US)
    yield e / IP(src="10.0.0.1", dst="10.0.0.2") / TCP(sport=1025, dport=80, flags="S")
    yield r / IP(src="10.0.0.2", dst="10.0.0.1") / TCP(sport=80, dport=1025, flags="SA")
    yield e / IP(src="10.0.0.1", dst="10.0.0.2") / TCP(sport=1025, dport=80, flags="A") / Raw(b"GET / HTTP/1.0\r\n\r\n")
    yield e / IP(src="10.0.0.1", dst="192.168.7.9", ttl=3) / TCP(sport=40000, dport=22, flags="PA") / Raw(b"x" * 200)
    yield e / IP(src="10.0.0.1", dst="192.168.1.1", tos=0xb8) / TCP(sport=1500, dport=443, flags="FA")
    yield e / IP(src="172.16.5.5", dst="10.0.0.1") / TCP(sport=2000, dport=1999, flags="R")
    yield e / IP(src="10.0.0.1", dst="10.0.0.53") / UDP(sport=5353, dport=53) / Raw(b"\x12\x34abcd")
    yield r / IP(src="10.0.0.53", dst="10.0.0.1") / UDP(sport=53, dport=5353) / Raw(b"\x43\x21" + b"q" * 90)
    yield e / IP(src="10.0.0.1", dst="10.0.0.9") / UDP(sport=1000, dport=2001) / Raw(b"\x12\x34")
    yield e / IP(src="10.0.0.1", dst="10.0.0.9") / UDP(sport=999, dport=2001)
    yield e / IP(src="10.0.0.1", dst="10.0.0.2") / ICMP(type=8, id=1, seq=1) / Raw(b"ping" * 10)
    yield r / IP(src="10.0.0.2", dst="10.0.0.1") / ICMP(type=0, id=1, seq=1) / Raw(b"ping" * 10)
    yield e / IP(src="10.0.0.1", dst="10.0.0.2", ttl=64) / ICMP(type=13)
    yield Ether(src=US, dst="01:00:5e:01:02:03") / IP(src="10.0.0.1", dst="239.1.2.3", ttl=1) / UDP(sport=4000, dport=4000) / Raw(b"m" * 12)
    yield Ether(src=PEER, dst=BCAST) / IP(src="10.0.0.2", dst="255.255.255.255") / UDP(sport=68, dport=67) / Raw(b"b" * 300)
    yield Ether(src=PEER, dst="01:00:5e:00:00:01") / IP(src="10.0.0.2", dst="224.0.0.1", ttl=1, proto=2) / Raw(b"\x11\x64\xee\x9b\x00\x00\x00\x00")
    yield e / IP(src="10.0.0.1", dst="10.0.0.2", options=[IPOption_RR(routers=["0.0.0.0"] * 2), IPOption_NOP()]) / TCP(sport=1025, dport=80, flags="S")
    yield e / IP(src="10.0.0.1", dst="10.0.0.2", options=[IPOption_NOP()] * 4) / UDP(sport=53, dport=53)
    # Fragments: the first with the transport header, then one further on.
    yield e / IP(src="10.0.0.1", dst="10.0.0.2", id=7, flags="MF", frag=0, proto=17) / Raw(bytes.fromhex("1f90005000640000") + b"f" * 40)
    yield e / IP(src="10.0.0.1", dst="10.0.0.2", id=7, frag=6, proto=17) / Raw(bytes.fromhex("0035003500080000") + b"g" * 20)
    yield e / IP(src="10.0.0.1", dst="10.0.0.2", id=8, frag=100, proto=6) / Raw(bytes.fromhex("00500050") + b"h" * 30)
    # A truncated header and a short frame.
    yield e / IP(src="10.0.0.1", dst="10.0.0.2", proto=6, ihl=5) / Raw(b"\x00")
    yield Ether(src=US, dst=PEER, type=0x0800) / Raw(b"\x45\x00")
    yield Ether(src=US, dst=BCAST) / ARP(op=1, hwsrc=US, psrc="10.0.0.1", pdst="10.0.0.2")
    yield Ether(src=PEER, dst=US) / ARP(op=2, hwsrc=PEER, psrc="10.0.0.2", hwdst=US, pdst="10.0.0.1")
    yield Ether(src=PEER, dst=BCAST) / ARP(op=1, hwsrc=PEER, psrc="192.168.3.3", pdst="192.168.3.4")
    yield Ether(src=US, dst=PEER) / Dot1Q(vlan=100) / IP(src="10.0.0.1", dst="10.0.0.2") / TCP(sport=1, dport=80)
    yield Ether(src=US, dst=PEER) / Dot1Q(vlan=200) / IP(src="10.0.0.1", dst="10.0.0.2") / UDP(sport=53, dport=53)
    yield Ether(src=US, dst="33:33:00:00:00:01") / IPv6(src="fe80::1", dst="ff02::1") / UDP(sport=546, dport=547) / Raw(b"six")
    yield Ether(src=US, dst=PEER) / IPv6(src="2001:db8::1", dst="2001:db8::2") / TCP(sport=3333, dport=80, flags="S")
    yield Ether(src=US, dst=PEER) / IPv6(src="2001:db8::1", dst="2001:db8::2", nh=59)
    yield Ether(src=US, dst=PEER, type=0x88cc) / Raw(b"\x02\x07\x04" + b"l" * 40)
    yield Ether(src="02:00:00:00:00:03", dst=PEER) / IP(src="10.0.0.3", dst="10.0.0.2") / TCP(sport=5000, dport=1234, flags="SA")


# (capture filter for tcpdump, the same condition as a display filter for tshark). The display
# filters name the Ethernet type where the capture filter looks at offset 12 only, because
# tshark also dissects through VLAN tags.
IP4, IP6, ARPT = "eth.type == 0x0800", "eth.type == 0x86dd", "eth.type == 0x0806"
CASES = [
    ("ip", IP4),
    ("ip6", IP6),
    ("arp", ARPT),
    ("vlan", "eth.type == 0x8100"),
    ("tcp", f"({IP4} && ip.proto == 6) || ({IP6} && ipv6.nxt == 6)"),
    ("udp", f"({IP4} && ip.proto == 17) || ({IP6} && ipv6.nxt == 17)"),
    ("icmp", f"{IP4} && ip.proto == 1"),
    ("ip proto 2", f"{IP4} && ip.proto == 2"),
    ("host 10.0.0.1", f"({IP4} && ip.addr == 10.0.0.1) || ({ARPT} && (arp.src.proto_ipv4 == 10.0.0.1 || arp.dst.proto_ipv4 == 10.0.0.1))"),
    ("src host 10.0.0.2", f"({IP4} && ip.src == 10.0.0.2) || ({ARPT} && arp.src.proto_ipv4 == 10.0.0.2)"),
    ("dst net 192.168.0.0/16", f"({IP4} && ip.dst == 192.168.0.0/16) || ({ARPT} && arp.dst.proto_ipv4 == 192.168.0.0/16)"),
    ("ip and dst net 10.0.0.0/29", f"{IP4} && ip.dst == 10.0.0.0/29"),
    ("tcp port 80", f"({IP4} && ip.proto == 6 && ip.frag_offset == 0 && tcp.port == 80) || ({IP6} && ipv6.nxt == 6 && tcp.port == 80)"),
    ("udp dst port 53", f"({IP4} && ip.proto == 17 && ip.frag_offset == 0 && udp.dstport == 53) || ({IP6} && ipv6.nxt == 17 && udp.dstport == 53)"),
    ("ip and udp portrange 1000-2000", f"{IP4} && ip.proto == 17 && ip.frag_offset == 0 && (udp.srcport in {{1000..2000}} || udp.dstport in {{1000..2000}})"),
    ("ip and tcp[tcpflags] & tcp-syn != 0", f"{IP4} && ip.proto == 6 && ip.frag_offset == 0 && tcp.flags.syn == 1"),
    ("ip and tcp[tcpflags] & (tcp-syn|tcp-ack) == tcp-syn", f"{IP4} && ip.proto == 6 && ip.frag_offset == 0 && tcp.flags.syn == 1 && tcp.flags.ack == 0"),
    ("ip and tcp[13] & 5 != 0", f"{IP4} && ip.proto == 6 && ip.frag_offset == 0 && (tcp.flags.fin == 1 || tcp.flags.reset == 1)"),
    ("ip[8] < 64", f"{IP4} && ip.ttl < 64"),
    ("ip[0] & 0xf > 5", f"{IP4} && ip.hdr_len > 20"),
    ("ip[1] & 0xfc == 0xb8", f"{IP4} && ip.dsfield.dscp == 46"),
    ("ip[6:2] & 0x1fff != 0", f"{IP4} && ip.frag_offset > 0"),
    ("ip[6] & 0x20 != 0", f"{IP4} && ip.flags.mf == 1"),
    ("ip multicast", f"{IP4} && ip.dst >= 224.0.0.0"),
    ("icmp[icmptype] == icmp-echo", f"{IP4} && ip.proto == 1 && ip.frag_offset == 0 && icmp.type == 8"),
    ("len > 100", "frame.len > 100"),
    ("less 64", "frame.len <= 64"),
    ("ether broadcast", "eth.dst == ff:ff:ff:ff:ff:ff"),
    ("ether multicast", "eth.dst.ig == 1"),
    ("ether src 02:00:00:00:00:02 or ether dst 02:00:00:00:00:03", "eth.src == 02:00:00:00:00:02 || eth.dst == 02:00:00:00:00:03"),
    ("arp[6:2] == 1", f"{ARPT} && arp.opcode == 1"),
    ("ip and not tcp and not udp", f"{IP4} && ip.proto != 6 && ip.proto != 17"),
    ("ip and tcp[((tcp[12] & 0xf0) >> 2):4] == 0x47455420", f"{IP4} && ip.proto == 6 && ip.frag_offset == 0 && tcp.payload[0:4] == 47:45:54:20"),
    ("ip and udp[8:2] == 0x1234", f"{IP4} && ip.proto == 17 && ip.frag_offset == 0 && udp.payload[0:2] == 12:34"),
]


def run(args):
    return subprocess.run(args, capture_output=True, text=True, timeout=120, check=True).stdout


def judge(corpus, display):
    out = run(["tshark", "-n", "-r", corpus, "-o", "ip.defragment:FALSE", "-o", "ip.check_checksum:FALSE",
               "-Y", display, "-T", "fields", "-e", "frame.number"])
    return sorted(int(x) for x in out.split())


def main():
    outdir = sys.argv[1]
    os.makedirs(outdir, exist_ok=True)
    corpus = os.path.join(outdir, "corpus.pcap")
    pkts = list(packets())
    wrpcap(corpus, pkts)
    with ThreadPoolExecutor(max_workers=4) as pool:
        progs = list(pool.map(lambda c: run(["tcpdump", "-r", corpus, "-ddd", c[0]]), CASES))
        verdicts = list(pool.map(lambda c: judge(corpus, c[1]), CASES))
    with open(os.path.join(outdir, "cases.txt"), "w") as f:
        for p in pkts:
            f.write("PACKET " + bytes(p).hex() + "\n")
        for (expr, _), prog, accept in zip(CASES, progs, verdicts):
            lines = prog.split("\n")
            f.write(f"EXPR {expr}\nPROG {lines[0].strip()}\n")
            f.write("\n".join(l.strip() for l in lines[1:int(lines[0]) + 1]) + "\n")
            f.write("ACCEPT " + " ".join(map(str, accept)) + "\n")


if __name__ == "__main__":
    main()
