#!/usr/bin/env python3
"""Prints the value of the OsIndications variable in an OVMF variable store
file (its valid record), or "none"."""
import struct
import sys

HEADER = 60  # the authenticated variable header before the name
NAME = "OsIndications".encode("utf-16-le") + b"\0\0"

data = open(sys.argv[1], "rb").read()
value = "none"
at = data.find(NAME)
while at >= 0:
    h = at - HEADER
    if h >= 0:
        start, state = struct.unpack_from("<HB", data, h)
        name_size, data_size = struct.unpack_from("<II", data, h + 36)
        if start == 0x55AA and state == 0x3F and name_size == len(NAME) and data_size == 8:
            value = "0x%x" % struct.unpack_from("<Q", data, at + name_size)[0]
    at = data.find(NAME, at + 1)
print(value)
