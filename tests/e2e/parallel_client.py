#!/usr/bin/python3
"""An SMB2 client for the test bed that behaves like the Windows and Linux
kernel clients do on a busy share: many requests in flight over one session,
several messages in one TCP segment, and a rename sent as one compound.

impacket (Debian's python3-impacket, so /usr/bin/python3) does the
negotiate, session setup and tree connect; every request after that is
built here and written to the socket in batches, each batch with one send,
before any of its responses is read.

usage: parallel_client.py --server IP --user U --password P [--share data]
                          [--files 50] [--writers 16] [--renames 8]

Files w00.txt... are written by WRITERS interleaved "writers" (one batch of
CREATEs, then of WRITEs, then of CLOSEs), the first RENAMES of them renamed
to r00.txt... with CREATE + SET_INFO(FileRenameInformation) + CLOSE
compounds (related operations: the SET_INFO and CLOSE use the "same as
before" file, session and tree ids), all compounds in one send; then every
file is removed with CREATE(delete on close) and CLOSE batches. Prints one
JSON line: the session id, the client's port and the names used; the
session ends with its work.
"""
import argparse
import hmac
import hashlib
import json
import struct
import sys

from impacket import crypto
from impacket import smb3structs as s3
from impacket.smbconnection import SMBConnection

CREATE, CLOSE, WRITE, SET_INFO = 0x05, 0x06, 0x09, 0x11
FLAG_RESPONSE, FLAG_ASYNC, FLAG_RELATED, FLAG_SIGNED = 0x1, 0x2, 0x4, 0x8
STATUS_PENDING = 0x103
SAME_FILE = b"\xff" * 16
SAME_SESSION, SAME_TREE = 0xFFFFFFFFFFFFFFFF, 0xFFFFFFFF

# Access masks, dispositions and options of the opens a Windows client makes
# to write, rename and delete a file.
WRITE_ACCESS, RENAME_ACCESS, DELETE_ACCESS = 0x0012019F, 0x00110080, 0x00110080
FILE_OPEN, FILE_OVERWRITE_IF = 1, 5
NON_DIRECTORY, DELETE_ON_CLOSE = 0x40, 0x1000


def header(command, message_id, session_id, tree_id, flags=0, next_command=0):
    return struct.pack("<4sHHIHHIIQIIQ16s", b"\xfeSMB", 64, 1, 0, command, 64, flags,
                       next_command, message_id, 0, tree_id, session_id, b"\0" * 16)


def create_body(name, access, disposition, options):
    encoded = name.encode("utf-16le")
    return struct.pack("<HBBIQQIIIIIHHII", 57, 0, 0, 2, 0, 0, access, 0x80, 7, disposition,
                       options, 64 + 56, len(encoded), 0, 0) + encoded


def write_body(file_id, data):
    return struct.pack("<HHIQ16sIIHHI", 49, 64 + 48, len(data), 0, file_id, 0, 0, 0, 0, 0) + data


def close_body(file_id):
    return struct.pack("<HHI16s", 24, 0, 0, file_id)


def rename_body(file_id, new_name):
    encoded = new_name.encode("utf-16le")
    info = struct.pack("<B7sQI", 0, b"\0" * 7, 0, len(encoded)) + encoded
    return struct.pack("<HBBIHHI16s", 33, 1, 10, len(info), 64 + 32, 0, 0, file_id) + info


def nbss(message):
    return struct.pack(">I", len(message)) + message


class Session:
    """The session impacket set up, driven a message at a time from here."""

    def __init__(self, conn, tree_id):
        self.smb = conn.getSMBServer()
        self.sock = self.smb._NetBIOSSession._sock
        self.session_id = self.smb._Session["SessionID"]
        self.tree_id = tree_id
        if self.smb._Session["SessionFlags"] & s3.SMB2_SESSION_FLAG_ENCRYPT_DATA:
            raise SystemExit("the session is encrypted: its requests would not be on the wire")
        self.signing = bool(self.smb._Session["SigningActivated"])

    def next_id(self):
        mid = self.smb._Connection["SequenceWindow"]
        self.smb._Connection["SequenceWindow"] += 1
        return mid

    def sign(self, message):
        """The signature over one message (one compound member with its padding)."""
        if not self.signing:
            return message
        message = bytearray(message)
        struct.pack_into("<I", message, 16, struct.unpack_from("<I", message, 16)[0] | FLAG_SIGNED)
        if self.smb._Connection["Dialect"] in (s3.SMB2_DIALECT_002, s3.SMB2_DIALECT_21):
            mac = hmac.new(self.smb._Session["SessionKey"], bytes(message), hashlib.sha256).digest()[:16]
        else:
            mac = crypto.AES_CMAC(self.smb._Session["SigningKey"], bytes(message), len(message))
        message[48:64] = mac
        return bytes(message)

    def request(self, command, body):
        mid = self.next_id()
        return mid, self.sign(header(command, mid, self.session_id, self.tree_id) + body)

    def compound(self, members):
        """One chain of related requests: members after the first take the
        file, session and tree of the one before them."""
        ids, out = [], b""
        for i, (command, body) in enumerate(members):
            mid = self.next_id()
            ids.append(mid)
            related = i > 0
            message = header(command, mid, SAME_SESSION if related else self.session_id,
                             SAME_TREE if related else self.tree_id, FLAG_RELATED if related else 0) + body
            if i + 1 < len(members):
                message += b"\0" * (-len(message) % 8)
                message = message[:20] + struct.pack("<I", len(message)) + message[24:]
            out += self.sign(message)
        return ids, out

    def send(self, messages):
        """Every message in one send: the kernel packs them into as few
        segments as it can, so most do not start a segment."""
        self.sock.sendall(b"".join(nbss(m) for m in messages))

    def receive(self, wanted):
        """Final responses to the message ids WANTED: {id: (status, body)}."""
        got = {}
        while len(got) < len(wanted):
            data = self.smb._NetBIOSSession.recv_packet(30).get_trailer()
            while data:
                (flags,) = struct.unpack_from("<I", data, 16)
                (status,) = struct.unpack_from("<I", data, 8)
                (next_command,) = struct.unpack_from("<I", data, 20)
                (mid,) = struct.unpack_from("<Q", data, 24)
                end = next_command or len(data)
                if not (flags & FLAG_ASYNC and status == STATUS_PENDING):
                    got[mid] = (status, data[64:end])
                data = data[next_command:] if next_command else b""
        missing = set(wanted) - set(got)
        if missing:
            raise SystemExit(f"no response to message ids {sorted(missing)}")
        return got


def checked(responses, mid, what):
    status, body = responses[mid]
    if status != 0:
        raise SystemExit(f"{what}: status 0x{status:08x}")
    return body


def create_file_id(body):
    return body[64:80]


def batches(items, size):
    for i in range(0, len(items), size):
        yield items[i:i + size]


def write_files(session, names, writers):
    for batch in batches(names, writers):
        creates = [session.request(CREATE, create_body(n, WRITE_ACCESS, FILE_OVERWRITE_IF, NON_DIRECTORY))
                   for n in batch]
        session.send([m for _, m in creates])
        answers = session.receive([mid for mid, _ in creates])
        file_ids = [create_file_id(checked(answers, mid, f"CREATE {n}")) for (mid, _), n in zip(creates, batch)]
        writes = [session.request(WRITE, write_body(f, f"written by writer {n}\n".encode()))
                  for f, n in zip(file_ids, batch)]
        session.send([m for _, m in writes])
        answers = session.receive([mid for mid, _ in writes])
        for (mid, _), n in zip(writes, batch):
            checked(answers, mid, f"WRITE {n}")
        close_all(session, file_ids)


def close_all(session, file_ids):
    closes = [session.request(CLOSE, close_body(f)) for f in file_ids]
    session.send([m for _, m in closes])
    answers = session.receive([mid for mid, _ in closes])
    for mid, _ in closes:
        checked(answers, mid, "CLOSE")


def rename_files(session, pairs):
    chains = [session.compound([(CREATE, create_body(old, RENAME_ACCESS, FILE_OPEN, NON_DIRECTORY)),
                                (SET_INFO, rename_body(SAME_FILE, new)),
                                (CLOSE, close_body(SAME_FILE))]) for old, new in pairs]
    session.send([m for _, m in chains])
    answers = session.receive([mid for ids, _ in chains for mid in ids])
    for (ids, _), (old, new) in zip(chains, pairs):
        for mid, what in zip(ids, ("CREATE", "SET_INFO", "CLOSE")):
            checked(answers, mid, f"rename {old} -> {new}: {what}")


def remove_files(session, names, writers):
    for batch in batches(names, writers):
        creates = [session.request(CREATE, create_body(n, DELETE_ACCESS, FILE_OPEN, NON_DIRECTORY | DELETE_ON_CLOSE))
                   for n in batch]
        session.send([m for _, m in creates])
        answers = session.receive([mid for mid, _ in creates])
        close_all(session, [create_file_id(checked(answers, mid, f"CREATE {n} to delete"))
                            for (mid, _), n in zip(creates, batch)])


def login(server, user, password, share):
    conn = SMBConnection(server, server, sess_port=445, timeout=30, preferredDialect=s3.SMB2_DIALECT_30)
    conn.login(user, password, domain="")
    return conn, conn.connectTree(share)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--server", required=True)
    ap.add_argument("--user", required=True)
    ap.add_argument("--password", required=True)
    ap.add_argument("--share", default="data")
    ap.add_argument("--files", type=int, default=50)
    ap.add_argument("--writers", type=int, default=16)
    ap.add_argument("--renames", type=int, default=8)
    a = ap.parse_args()

    conn, tree_id = login(a.server, a.user, a.password, a.share)
    session = Session(conn, tree_id)
    names = [f"w{i:02d}.txt" for i in range(a.files)]
    renamed = [(old, f"r{i:02d}.txt") for i, old in enumerate(names[:a.renames])]
    write_files(session, names, a.writers)
    rename_files(session, renamed)
    remove_files(session, [new for _, new in renamed] + names[a.renames:], a.writers)
    print(json.dumps({"session_id": session.session_id, "client_port": session.sock.getsockname()[1],
                      "signing": session.signing, "written": names, "renamed": renamed}), flush=True)
    conn.logoff()
    return 0


if __name__ == "__main__":
    sys.exit(main())
