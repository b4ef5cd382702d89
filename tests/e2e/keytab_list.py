#!/usr/bin/env python3
"""Lists the entries of an MIT keytab file (format 0x0502), one a line:

    PRINCIPAL KVNO ENCTYPE KEYHEX

so tests can look for key material in logs without klist (krb5-user), which
the machines need not have. Layout: MIT krb5's keytab.txt; every integer is
big-endian.
"""
import struct
import sys


def entries(data):
    if data[:2] != b"\x05\x02":
        raise ValueError("not a version 0x0502 keytab")
    off = 2
    while off + 4 <= len(data):
        (size,) = struct.unpack_from(">i", data, off)
        off += 4
        if size < 0:  # a hole left by a removed entry
            off += -size
            continue
        yield parse_entry(data[off:off + size])
        off += size


def parse_entry(entry):
    off = 0

    def take(n):
        nonlocal off
        if off + n > len(entry):
            raise ValueError("truncated keytab entry")
        chunk = entry[off:off + n]
        off += n
        return chunk

    def counted():
        (n,) = struct.unpack(">H", take(2))
        return take(n).decode()

    (components,) = struct.unpack(">H", take(2))
    realm = counted()
    name = "/".join(counted() for _ in range(components))
    take(4 + 4)  # name type, timestamp
    (kvno,) = struct.unpack(">B", take(1))
    (enctype, key_len) = struct.unpack(">HH", take(4))
    key = take(key_len)
    if off + 4 <= len(entry):  # a 32-bit kvno overrides the 8-bit one
        (kvno,) = struct.unpack(">I", take(4))
    return f"{name}@{realm}", kvno, enctype, key.hex()


def main():
    with open(sys.argv[1], "rb") as f:
        data = f.read()
    for principal, kvno, enctype, key in entries(data):
        print(principal, kvno, enctype, key)


if __name__ == "__main__":
    main()
