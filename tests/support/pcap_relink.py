#!/usr/bin/python3
"""Rewrites an Ethernet capture (a libpcap file, not pcapng) into another
link type, each frame's IP packet unchanged behind that link type's header:

  pcap_relink.py IN OUT LINK [--big-endian]

LINK is one of
  sll    Linux cooked (113), as `tcpdump -i any` takes it: the VLAN tags stay
         in front of the protocol, where libpcap puts them back
  sll2   Linux cooked version 2 (276), interface index 1, tags dropped
  null   BSD loopback (0): the address family in the file's byte order, as
         the capturing host writes it (AF_INET6 of Darwin, 30)
  loop   OpenBSD loopback (108): the family in network byte order (AF_INET6
         24)
  raw    raw IP (LINKTYPE_RAW, 101)
Frames that carry no IP are left out, but for sll, which carries any
protocol. The time stamps, their precision and the snapshot length stay;
--big-endian writes the file as a big-endian host does (its headers and the
family of null), else the byte order of IN is kept.
"""
import argparse
import struct
import sys

ETHERNET = 1
LINK_TYPES = {"sll": 113, "sll2": 276, "null": 0, "loop": 108, "raw": 101}
MAGICS = (0xA1B2C3D4, 0xA1B23C4D)  # microsecond and nanosecond time stamps
MAC_SIZE = 6
SOURCE_MAC_AT = 6
ETHER_TYPE_AT = 12
TAG_TYPES = (0x8100, 0x88A8)
TAG_SIZE = 4
IPV4, IPV6 = 0x0800, 0x86DD
AF_INET = 2
AF_INET6 = {"null": 30, "loop": 24}
ARPHRD_ETHER = 1
PACKET_HOST = 0


def ip_start(frame):
    """The EtherType past any tags, and where the packet after it starts."""
    at = ETHER_TYPE_AT
    while struct.unpack_from(">H", frame, at)[0] in TAG_TYPES:
        at += TAG_SIZE
    return struct.unpack_from(">H", frame, at)[0], at + 2


def relinked(frame, link, order):
    """The frame in `link`, or None when that link type cannot carry it."""
    source_mac = frame[SOURCE_MAC_AT:SOURCE_MAC_AT + MAC_SIZE].ljust(8, b"\0")
    if link == "sll":
        return struct.pack(">HHH", PACKET_HOST, ARPHRD_ETHER, MAC_SIZE) + source_mac + frame[ETHER_TYPE_AT:]
    ether_type, at = ip_start(frame)
    if ether_type not in (IPV4, IPV6):
        return None
    packet = frame[at:]
    if link == "sll2":
        interface_index = 1
        return struct.pack(">HHIHBB", ether_type, 0, interface_index, ARPHRD_ETHER, PACKET_HOST,
                           MAC_SIZE) + source_mac + packet
    family = AF_INET if ether_type == IPV4 else AF_INET6.get(link)
    if link == "null":
        return struct.pack(order + "I", family) + packet
    if link == "loop":
        return struct.pack(">I", family) + packet
    return packet


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("source")
    ap.add_argument("target")
    ap.add_argument("link", choices=sorted(LINK_TYPES))
    ap.add_argument("--big-endian", action="store_true")
    a = ap.parse_args()
    with open(a.source, "rb") as f:
        data = f.read()
    order = next((o for o in "<>" if len(data) >= 24 and struct.unpack_from(o + "I", data)[0] in MAGICS), None)
    if order is None:
        sys.exit(f"{a.source}: not a libpcap file")
    magic, major, minor, zone, sigfigs, snaplen, network = struct.unpack_from(order + "IHHiIII", data)
    if network != ETHERNET:
        sys.exit(f"{a.source}: link type {network}, not Ethernet")
    out_order = ">" if a.big_endian else order
    out = [struct.pack(out_order + "IHHiIII", magic, major, minor, zone, sigfigs, snaplen, LINK_TYPES[a.link])]
    at = 24
    while at + 16 <= len(data):
        seconds, fraction, captured, length = struct.unpack_from(order + "IIII", data, at)
        frame = data[at + 16:at + 16 + captured]
        at += 16 + captured
        framed = relinked(frame, a.link, out_order) if len(frame) > ETHER_TYPE_AT + 2 else None
        if framed is None:
            continue
        grown = len(framed) - len(frame)
        out.append(struct.pack(out_order + "IIII", seconds, fraction, len(framed), length + grown) + framed)
    with open(a.target, "wb") as f:
        f.write(b"".join(out))


if __name__ == "__main__":
    main()
