#!/usr/bin/python3
"""Writes an encrypted SMB3 load from a recorded capture: copies of its
connections, each copy from a client address of its own, many copies at
once, frame by frame in turn.

    gen_encrypted_load.py TEMPLATE OUTDIR [--frames 1000000] [--fps 20000]
                          [--concurrent 200] [--client 10.231.7.2]

TEMPLATE is an Ethernet capture of whole sessions (sign-in included) of
the client CLIENT; every copy signs in again with the same keys, so an
agent given the template's NT hashes reads every copy. OUTDIR gets:
  load.pcap       the copies, time stamps 1/fps apart
  copies.txt      how many copies of the template it holds
  smbstatus.json  a server listing with no sessions: the wire names them
Client addresses are 10.231.8.1 on, 250 to a /24: they exist only inside
the network namespaces of the bench that replays the capture.
"""
import argparse
import json
import os
import struct

from gen_load import checksum

ETHERNET_HEADER = 14


def read_pcap(path):
    with open(path, "rb") as f:
        data = f.read()
    magic = struct.unpack("<I", data[:4])[0]
    if magic not in (0xA1B2C3D4, 0xA1B23C4D):
        raise SystemExit(f"{path}: not a little-endian pcap file")
    link = struct.unpack("<I", data[20:24])[0]
    if link != 1:
        raise SystemExit(f"{path}: link type {link}, not Ethernet")
    frames, at = [], 24
    while at + 16 <= len(data):
        incl = struct.unpack("<I", data[at + 8:at + 12])[0]
        frames.append(data[at + 16:at + 16 + incl])
        at += 16 + incl
    return frames


def readdress(frame, old, new):
    """The frame with the client address `old` replaced by `new`, both
    checksums made anew; frames of other addresses as they are."""
    if struct.unpack("!H", frame[12:14])[0] != 0x0800:
        return frame
    ip_len = (frame[ETHERNET_HEADER] & 0x0F) * 4
    ip = bytearray(frame[ETHERNET_HEADER:ETHERNET_HEADER + ip_len])
    if ip[12:16] == old:
        ip[12:16] = new
    elif ip[16:20] == old:
        ip[16:20] = new
    else:
        return frame
    ip[10:12] = b"\0\0"
    ip[10:12] = struct.pack("!H", checksum(bytes(ip)))
    total = struct.unpack("!H", ip[2:4])[0]
    segment = bytearray(frame[ETHERNET_HEADER + ip_len:ETHERNET_HEADER + total])
    if ip[9] == 6 and len(segment) >= 20:
        segment[16:18] = b"\0\0"
        pseudo = bytes(ip[12:20]) + struct.pack("!BBH", 0, 6, len(segment))
        segment[16:18] = struct.pack("!H", checksum(pseudo + bytes(segment)))
    return frame[:ETHERNET_HEADER] + bytes(ip) + bytes(segment) + frame[ETHERNET_HEADER + total:]


def client_address(n):
    return bytes((10, 231, 8 + n // 250, 1 + n % 250))


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("template")
    p.add_argument("out")
    p.add_argument("--frames", type=int, default=1_000_000)
    p.add_argument("--fps", type=int, default=20000)
    p.add_argument("--concurrent", type=int, default=200)
    p.add_argument("--client", default="10.231.7.2")
    a = p.parse_args()
    template = read_pcap(a.template)
    old = bytes(int(x) for x in a.client.split("."))
    waves = max(1, a.frames // (len(template) * a.concurrent))
    copies = waves * a.concurrent
    if copies > 250 * 240:
        raise SystemExit("too many copies for the client addresses")
    os.makedirs(a.out, exist_ok=True)
    step = 1_000_000 // a.fps if a.fps > 0 else 1
    usec = 0
    with open(os.path.join(a.out, "load.pcap"), "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
        for wave in range(waves):
            first = wave * a.concurrent
            copied = [[readdress(fr, old, client_address(first + c)) for fr in template] for c in range(a.concurrent)]
            for j in range(len(template)):
                for c in range(a.concurrent):
                    frame = copied[c][j]
                    f.write(struct.pack("<IIII", usec // 1_000_000, usec % 1_000_000, len(frame), len(frame)))
                    f.write(frame)
                    usec += step
    with open(os.path.join(a.out, "copies.txt"), "w") as f:
        f.write(f"{copies}\n")
    with open(os.path.join(a.out, "smbstatus.json"), "w") as f:
        json.dump({"version": "4.17.12-Debian", "sessions": {}, "tcons": {}, "open_files": {}}, f)
    print(f"{copies} copies of {len(template)} frames, {copies * len(template)} frames")


if __name__ == "__main__":
    main()
