#!/usr/bin/python3
"""Second SMB2 client for the test bed, built on python3-impacket.

One invocation = one SMB session (negotiate, session setup, tree connect)
that runs the given operations in order, then logs off.

usage: impacket_client.py --server IP --user U --password P [--share data]
                          [--dialect 2.0.2|2.1|3.0] [--source IP] [--encrypt]
                          OP [ARGS] [OP [ARGS]...]

--encrypt fails the session unless it is encrypted: impacket encrypts a
session at SMB 3.0 (AES-128-CCM) when the server offers encryption, and
Samba with "server smb encrypt = required" insists on it.

--source IP binds the connection to one of the client's addresses, so two
clients in one namespace look like two machines to the server.

operations (remote paths are relative to the share, '/' or '\\' separated):
  ls [PATTERN]            list a folder, e.g. ls '*' or ls 'sub/*'
  put LOCAL REMOTE        upload a local file
  get REMOTE LOCAL        download to a local file ('-' = stdout)
  rename OLD NEW          rename / move inside the share
  delete PATH             delete a file
  mkdir PATH              create a folder
  rmdir PATH              remove an empty folder
  hold PATH SECONDS       open a file (read access) and keep it open
  holdw PATH SECONDS      open a file for reading and writing and keep it open
  holddir PATH SECONDS    open a folder ('.' = share root) and keep it open
  sleep SECONDS           keep the session idle
  mark LOCALFILE          create an empty local file (tells a driver script
                          that every operation before it is done)
  waitfor LOCALFILE       wait (at most 60 s) until a local file exists
Opens made by hold/holddir stay open until the end of the session.
Uses Debian's /usr/bin/python3 (the package installs impacket there).
"""
import argparse
import os
import socket
import sys
import time

from impacket import nmb
from impacket import smb3structs as s3
from impacket.smbconnection import SMBConnection

ARITY = {"ls": (0, 1), "put": (2, 2), "get": (2, 2), "rename": (2, 2),
         "delete": (1, 1), "mkdir": (1, 1), "rmdir": (1, 1),
         "hold": (2, 2), "holdw": (2, 2), "holddir": (2, 2), "sleep": (1, 1), "mark": (1, 1), "waitfor": (1, 1)}

DIALECTS = {"2.0.2": s3.SMB2_DIALECT_002, "2.1": s3.SMB2_DIALECT_21,
            "3.0": s3.SMB2_DIALECT_30}


def parse_ops(words):
    ops, i = [], 0
    while i < len(words):
        op = words[i]
        if op not in ARITY:
            raise SystemExit(f"unknown operation: {op}")
        lo, hi = ARITY[op]
        args = []
        i += 1
        while len(args) < hi and i < len(words) and (len(args) < lo or words[i] not in ARITY):
            args.append(words[i])
            i += 1
        if len(args) < lo:
            raise SystemExit(f"{op}: needs {lo} argument(s)")
        ops.append((op, args))
    return ops


def bind_source(address):
    """Makes impacket's TCP connections leave from `address`."""
    def setup(self, peer, timeout=None):
        sock = socket.create_connection(peer, timeout=timeout, source_address=(address, 0))
        sock.settimeout(None)
        return sock
    nmb.NetBIOSTCPSession._setup_connection = setup


def rpath(p):
    p = p.replace("/", "\\").lstrip("\\")
    return "" if p == "." else p


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--server", required=True)
    ap.add_argument("--user", required=True)
    ap.add_argument("--password", required=True)
    ap.add_argument("--share", default="data")
    ap.add_argument("--dialect", default="3.0", choices=sorted(DIALECTS))
    ap.add_argument("--source")
    ap.add_argument("--encrypt", action="store_true")
    ap.add_argument("ops", nargs=argparse.REMAINDER)
    a = ap.parse_args()
    ops = parse_ops(a.ops)
    if a.source:
        bind_source(a.source)

    conn = SMBConnection(a.server, a.server, sess_port=445, timeout=30,
                         preferredDialect=DIALECTS[a.dialect])
    conn.login(a.user, a.password, domain="")
    if a.encrypt and not conn._SMBConnection._Session["SessionFlags"] & s3.SMB2_SESSION_FLAG_ENCRYPT_DATA:
        raise SystemExit("the session is not encrypted")
    tid = conn.connectTree(a.share)
    held = []
    try:
        for op, args in ops:
            if op == "ls":
                pattern = rpath(args[0]) if args else "*"
                for f in conn.listPath(a.share, pattern):
                    kind = "D" if f.is_directory() else "F"
                    print(f"{kind} {f.get_filesize():>10} {f.get_longname()}")
            elif op == "put":
                with open(args[0], "rb") as fh:
                    conn.putFile(a.share, rpath(args[1]), fh.read)
            elif op == "get":
                if args[1] == "-":
                    conn.getFile(a.share, rpath(args[0]), sys.stdout.buffer.write)
                else:
                    with open(args[1], "wb") as fh:
                        conn.getFile(a.share, rpath(args[0]), fh.write)
            elif op == "rename":
                conn.rename(a.share, rpath(args[0]), rpath(args[1]))
            elif op == "delete":
                conn.deleteFile(a.share, rpath(args[0]))
            elif op == "mkdir":
                conn.createDirectory(a.share, rpath(args[0]))
            elif op == "rmdir":
                conn.deleteDirectory(a.share, rpath(args[0]))
            elif op in ("hold", "holdw"):
                access = s3.FILE_READ_DATA
                if op == "holdw":
                    access |= s3.FILE_WRITE_DATA
                fid = conn.openFile(tid, rpath(args[0]), desiredAccess=access,
                                    shareMode=s3.FILE_SHARE_READ | s3.FILE_SHARE_WRITE)
                held.append(fid)
                print(f"holding {args[0]}", flush=True)
                time.sleep(float(args[1]))
            elif op == "holddir":
                fid = conn.openFile(tid, rpath(args[0]),
                                    desiredAccess=s3.FILE_READ_DATA | s3.FILE_READ_ATTRIBUTES,
                                    shareMode=s3.FILE_SHARE_READ | s3.FILE_SHARE_WRITE | s3.FILE_SHARE_DELETE,
                                    creationOption=s3.FILE_DIRECTORY_FILE)
                held.append(fid)
                print(f"holding folder {args[0]}", flush=True)
                time.sleep(float(args[1]))
            elif op == "sleep":
                time.sleep(float(args[0]))
            elif op == "mark":
                open(args[0], "a").close()
            elif op == "waitfor":
                deadline = time.monotonic() + 60
                while not os.path.exists(args[0]):
                    if time.monotonic() > deadline:
                        raise SystemExit(f"timeout waiting for {args[0]}")
                    time.sleep(0.05)
    finally:
        for fid in held:
            try:
                conn.closeFile(tid, fid)
            except Exception:  # best effort: the session is going away anyway
                pass
        conn.disconnectTree(tid)
        # close() logs off itself: a LOGOFF before it would make it send a
        # second one, for session 0, which an encrypted session seals all
        # the same.
        conn.close()


if __name__ == "__main__":
    main()
