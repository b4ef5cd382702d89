#!/usr/bin/python3
"""Forged SMB2 requests for the test bed, sent by a client that has a real
session: what a hostile user on the client's machine can put on the wire
without the server ever accepting it.

usage: spoof.py --server IP --user U --password P [--share data]
                [--name payroll.xlsx]

Sets up a real session (impacket) and uploads before.txt through it, then
sends from raw sockets, with the client's address as the source:
  - one TCP SYN to port 80 of the server whose payload is a NetBIOS header
    and an SMB2 CREATE of NAME with the real session's session and tree ids;
  - one IPv4 fragment that is not the first (offset 24 bytes) carrying a TCP
    header of the real connection (its ports, to port 445) and the same
    NetBIOS + SMB2 bytes;
then uploads after.txt through the real session. Prints one JSON line (the
session id, the client port); the session ends with its work.
"""
import argparse
import io
import json
import os
import random
import socket
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from parallel_client import CREATE, FILE_OPEN, NON_DIRECTORY, create_body, header, login, nbss  # noqa: E402

READ_ACCESS = 0x00120089
PROTO_TCP = 6
SYN, PSH_ACK = 0x02, 0x18


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack(f"!{len(data) // 2}H", data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def tcp_segment(src, dst, sport, dport, seq, ack, flags, payload):
    head = struct.pack("!HHIIBBHHH", sport, dport, seq, ack, 5 << 4, flags, 64240, 0, 0)
    pseudo = socket.inet_aton(src) + socket.inet_aton(dst) + struct.pack("!BBH", 0, PROTO_TCP, len(head) + len(payload))
    head = head[:16] + struct.pack("!H", checksum(pseudo + head + payload)) + head[18:]
    return head + payload


def ipv4(src, dst, payload, fragment_offset=0):
    """The kernel fills in the total length and the header checksum."""
    return struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(payload), random.randint(1, 0xFFFF),
                       fragment_offset // 8, 64, PROTO_TCP, 0, socket.inet_aton(src), socket.inet_aton(dst)) + payload


def forged_create(session_id, tree_id, name):
    return nbss(header(CREATE, 1000, session_id, tree_id) + create_body(name, READ_ACCESS, FILE_OPEN, NON_DIRECTORY))


def send_raw(server, packets):
    with socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW) as raw:
        for packet in packets:
            raw.sendto(packet, (server, 0))


def put(conn, share, name):
    conn.putFile(share, name, io.BytesIO(f"{name}\n".encode()).read)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--server", required=True)
    ap.add_argument("--user", required=True)
    ap.add_argument("--password", required=True)
    ap.add_argument("--share", default="data")
    ap.add_argument("--name", default="payroll.xlsx")
    a = ap.parse_args()

    conn, tree_id = login(a.server, a.user, a.password, a.share)
    smb = conn.getSMBServer()
    sock = smb._NetBIOSSession._sock
    client, client_port = sock.getsockname()
    session_id = smb._Session["SessionID"]
    put(conn, a.share, "before.txt")

    smb2 = forged_create(session_id, tree_id, a.name)
    syn = tcp_segment(client, a.server, random.randint(20000, 60000), 80, random.getrandbits(32), 0, SYN, smb2)
    inner = tcp_segment(client, a.server, client_port, 445, random.getrandbits(32), random.getrandbits(32),
                        PSH_ACK, smb2)
    send_raw(a.server, [ipv4(client, a.server, syn), ipv4(client, a.server, inner, fragment_offset=24)])

    put(conn, a.share, "after.txt")
    print(json.dumps({"session_id": session_id, "client_port": client_port}), flush=True)
    conn.logoff()
    return 0


if __name__ == "__main__":
    sys.exit(main())
