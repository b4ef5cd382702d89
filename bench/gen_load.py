#!/usr/bin/python3
"""Writes a synthetic SMB2 load: a capture of many clients working on one
share, and the server state that knows their sessions.

    gen_load.py OUTDIR [--clients 200] [--frames 1000000] [--fps 20000]
                [--creates-per-sec 2000] [--server 10.231.7.1]

OUTDIR gets:
  load.pcap       Ethernet/IPv4/TCP frames, time stamps 1/fps apart. Every
                  client opens a TCP connection to port 445 (SYN, SYN-ACK,
                  ACK), is given a session (SESSION_SETUP response), connects
                  to the share "data" (TREE_CONNECT request and response),
                  then opens files (CREATE request and response) among
                  WRITE requests of 1,000 bytes and bare ACKs, which the
                  agent does not act on.
  smbstatus.json  what `smbstatus --json` would print for those sessions
  state.json      the same sessions as a state timeline for tovreplay
  expected.txt    the number of CREATE requests in the capture
Client addresses are SERVER's /24 from .10 on: they exist only inside the
network namespaces of the bench that replays the capture.
"""
import argparse
import json
import os
import struct

SMB2_SESSION_SETUP, SMB2_TREE_CONNECT, SMB2_CREATE, SMB2_WRITE = 0x1, 0x3, 0x5, 0x9
SYN, ACK, PSH = 0x02, 0x10, 0x08


def ip_bytes(text):
    return bytes(int(p) for p in text.split("."))


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


class Connection:
    def __init__(self, client_ip, client_port, server_ip, index):
        self.client_ip, self.client_port, self.server_ip = client_ip, client_port, server_ip
        self.client_mac = bytes([2, 0, 0, 0, index >> 8, index & 0xFF])
        self.server_mac = bytes([2, 0, 0, 0, 0xFF, 0xFF])
        self.client_seq = 1000 + index * 7919
        self.server_seq = 5000 + index * 104729
        self.message_id = 0
        self.ip_id = index

    def frame(self, from_client, flags, payload=b""):
        src, dst = (self.client_ip, self.server_ip) if from_client else (self.server_ip, self.client_ip)
        sport, dport = (self.client_port, 445) if from_client else (445, self.client_port)
        seq, ack = (self.client_seq, self.server_seq) if from_client else (self.server_seq, self.client_seq)
        tcp = struct.pack("!HHIIBBHHH", sport, dport, seq, ack if flags & ACK else 0, 5 << 4, flags, 65535, 0, 0)
        self.ip_id = (self.ip_id + 1) & 0xFFFF
        total = 20 + len(tcp) + len(payload)
        ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, total, self.ip_id, 0x4000, 64, 6, 0, src, dst)
        ip = ip[:10] + struct.pack("!H", checksum(ip)) + ip[12:]
        macs = (self.server_mac + self.client_mac) if from_client else (self.client_mac + self.server_mac)
        advance = len(payload) + (1 if flags & SYN else 0)
        if from_client:
            self.client_seq = (self.client_seq + advance) & 0xFFFFFFFF
        else:
            self.server_seq = (self.server_seq + advance) & 0xFFFFFFFF
        return macs + b"\x08\x00" + ip + tcp + payload

    def smb2(self, from_client, command, body, session_id=0, tree_id=0, status=0):
        if from_client:
            self.message_id += 1
        header = (b"\xfeSMB" + struct.pack("<HHIHHII", 64, 1, status, command, 1, 0 if from_client else 1, 0) +
                  struct.pack("<QIIQ", self.message_id, 0xFEFF, tree_id, session_id) + b"\0" * 16)
        message = header + body
        return self.frame(from_client, ACK | PSH, struct.pack("!I", len(message)) + message)


def utf16(text):
    return text.encode("utf-16-le")


def tree_connect_request(path):
    name = utf16(path)
    return struct.pack("<HHHH", 9, 0, 64 + 8, len(name)) + name


def create_request(name):
    n = utf16(name)
    return (struct.pack("<HBBIQQIIIIIHHII", 57, 0, 0, 2, 0, 0, 0x80, 0x80, 7, 1, 0, 64 + 56, len(n), 0, 0) + n)


def write_request(size):
    return struct.pack("<HHIQQQIIHHI", 49, 64 + 48, size, 0, 1, 2, 0, 0, 0, 0, 0) + b"\x5a" * size


class Load:
    def __init__(self, args):
        self.args = args
        self.frames = []
        self.creates = 0
        server = ip_bytes(args.server)
        base = args.server.rsplit(".", 1)[0]
        self.clients = []
        for i in range(args.clients):
            ip = "%s.%d" % (base, 10 + i)
            self.clients.append({
                "ip": ip, "port": 40000 + i, "session": 3000000000 + i, "tree": 700 + i,
                "user": "loaduser%03d" % i, "conn": Connection(ip_bytes(ip), 40000 + i, server, i), "n": 0})

    def start_client(self, c):
        conn, sid = c["conn"], c["session"]
        self.frames += [conn.frame(True, SYN), conn.frame(False, SYN | ACK), conn.frame(True, ACK)]
        self.frames.append(conn.smb2(False, SMB2_SESSION_SETUP, struct.pack("<HHHH", 9, 0, 72, 0) + b"\0", sid))
        self.frames.append(conn.smb2(True, SMB2_TREE_CONNECT,
                                     tree_connect_request("\\\\%s\\data" % self.args.server), sid))
        self.frames.append(conn.smb2(False, SMB2_TREE_CONNECT, struct.pack("<HBBIII", 16, 1, 0, 0, 0, 0x1F01FF),
                                     sid, c["tree"]))

    def work_cycle(self, c):
        """One CREATE and the frames around it the agent only passes over."""
        conn, sid, tid = c["conn"], c["session"], c["tree"]
        c["n"] += 1
        name = "load\\%s\\file%06d.txt" % (c["user"], c["n"])
        self.frames.append(conn.smb2(True, SMB2_CREATE, create_request(name), sid, tid))
        self.frames.append(conn.smb2(False, SMB2_CREATE, b"\0" * 88, sid, tid, status=0xC0000034))
        self.creates += 1
        self.frames.append(conn.smb2(True, SMB2_WRITE, write_request(1000), sid, tid))
        self.frames.append(conn.frame(False, ACK))

    def fill(self, cycle_frames):
        """Bare ACKs up to the frames one CREATE may take at the asked rate."""
        target = self.args.fps // self.args.creates_per_sec
        for i in range(max(0, target - cycle_frames)):
            c = self.clients[i % len(self.clients)]
            self.frames.append(c["conn"].frame(i % 2 == 0, ACK))

    def build(self):
        for c in self.clients:
            self.start_client(c)
        i = 0
        while len(self.frames) < self.args.frames:
            before = len(self.frames)
            self.work_cycle(self.clients[i % len(self.clients)])
            self.fill(len(self.frames) - before)
            i += 1

    def write(self, out):
        os.makedirs(out, exist_ok=True)
        step = 1_000_000 // self.args.fps
        t0 = 1_765_000_000
        with open(os.path.join(out, "load.pcap"), "wb") as f:
            f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
            for n, frame in enumerate(self.frames):
                usec = n * step
                f.write(struct.pack("<IIII", t0 + usec // 1_000_000, usec % 1_000_000, len(frame), len(frame)))
                f.write(frame)
        sessions = {}
        for c in self.clients:
            sessions[str(c["session"])] = {
                "session_id": str(c["session"]), "server_id": {"pid": str(20000 + c["port"] - 40000)},
                "username": c["user"], "remote_machine": c["ip"], "hostname": "ipv4:%s:%d" % (c["ip"], c["port"]),
                "session_dialect": "SMB3_11"}
        with open(os.path.join(out, "smbstatus.json"), "w") as f:
            json.dump({"version": "bench", "sessions": sessions, "tcons": {}, "open_files": {}}, f)
        with open(os.path.join(out, "state.json"), "w") as f:
            json.dump({"sessions": [{"SessionId": str(c["session"]), "ClientComputerName": c["ip"],
                                     "ClientUserName": c["user"], "Dialect": "3.1.1"} for c in self.clients],
                       "open_files": []}, f)
        with open(os.path.join(out, "expected.txt"), "w") as f:
            f.write("%d\n" % self.creates)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("out")
    p.add_argument("--clients", type=int, default=200)
    p.add_argument("--frames", type=int, default=1_000_000)
    p.add_argument("--fps", type=int, default=20_000)
    p.add_argument("--creates-per-sec", type=int, default=2_000)
    p.add_argument("--server", default="10.231.7.1")
    args = p.parse_args()
    load = Load(args)
    load.build()
    load.write(args.out)
    print("%d frames, %d CREATE requests, %d clients -> %s" % (len(load.frames), load.creates, args.clients,
                                                               args.out))


if __name__ == "__main__":
    main()
