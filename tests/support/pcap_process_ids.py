#!/usr/bin/python3
"""Rewrites the SMB2 header's ProcessId of every request in an Ethernet
IPv4 capture (a libpcap file), as clients that fill that field as they
like do:

  pcap_process_ids.py IN OUT TREE_CONNECT_PID OTHER_PID

Every TREE_CONNECT request gets TREE_CONNECT_PID, every other request
OTHER_PID; responses stay as they are. A request is found by its header
in the client's TCP payload (the protocol id, a StructureSize of 64 and
no response flag), compound members included. Neither lengths nor
anything else change, so the capture reads as before but for the field.
"""
import struct
import sys

MAGICS = (0xA1B2C3D4, 0xA1B23C4D)
SMB2_ID = b"\xfeSMB"
STRUCTURE_SIZE_AT, COMMAND_AT, FLAGS_AT, PROCESS_ID_AT = 4, 12, 16, 32
HEADER_SIZE = 64
SERVER_TO_REDIR = 0x1
TREE_CONNECT = 3
SMB_PORTS = (445, 139)


def tcp_payload_start(frame):
    """Where the TCP payload of an IPv4 frame to an SMB port starts; None
    for any other frame."""
    at = 12
    while struct.unpack_from(">H", frame, at)[0] in (0x8100, 0x88A8):
        at += 4
    if struct.unpack_from(">H", frame, at)[0] != 0x0800 or frame[at + 2 + 9] != 6:
        return None
    ip = at + 2
    tcp = ip + (frame[ip] & 0x0F) * 4
    destination_port = struct.unpack_from(">H", frame, tcp + 2)[0]
    if destination_port not in SMB_PORTS:
        return None
    return tcp + (frame[tcp + 12] >> 4) * 4


def rewrite(frame, tree_connect_pid, other_pid):
    start = tcp_payload_start(frame)
    if start is None:
        return frame
    frame = bytearray(frame)
    at = frame.find(SMB2_ID, start)
    while at >= 0 and at + HEADER_SIZE <= len(frame):
        header_ok = struct.unpack_from("<H", frame, at + STRUCTURE_SIZE_AT)[0] == HEADER_SIZE
        request = not struct.unpack_from("<I", frame, at + FLAGS_AT)[0] & SERVER_TO_REDIR
        if header_ok and request:
            command = struct.unpack_from("<H", frame, at + COMMAND_AT)[0]
            pid = tree_connect_pid if command == TREE_CONNECT else other_pid
            struct.pack_into("<I", frame, at + PROCESS_ID_AT, pid)
        at = frame.find(SMB2_ID, at + 4)
    return bytes(frame)


def main():
    source, target, tree_connect_pid, other_pid = sys.argv[1], sys.argv[2], int(sys.argv[3], 0), int(sys.argv[4], 0)
    data = open(source, "rb").read()
    order = next((o for o in "<>" if struct.unpack_from(o + "I", data)[0] in MAGICS), None)
    if order is None:
        sys.exit(f"{source}: not a libpcap file")
    out = [data[:24]]
    at = 24
    while at + 16 <= len(data):
        captured = struct.unpack_from(order + "I", data, at + 8)[0]
        frame = data[at + 16:at + 16 + captured]
        out.append(data[at:at + 16] + rewrite(frame, tree_connect_pid, other_pid))
        at += 16 + captured
    open(target, "wb").write(b"".join(out))


if __name__ == "__main__":
    main()
