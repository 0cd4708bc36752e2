#!/usr/bin/env python3
"""Talks to a DraloSimulator device that runs inside a Wine process ("wintest serve-once"), from
the Linux side of the loopback interface, and checks the bytes it gets.

  linux_client.py PORT

Checks the greeting of a fresh device (type 1, 106 bytes on the wire, then type 2, 16 bytes),
byte for byte apart from the time field, whose CRC must still be valid; then closes output 1 and
checks the status that follows. Exit code 0 only when everything matched.
"""
import socket
import sys
import time

DEADLINE_S = 20.0  # for connecting and for each read; the 32-bit device may run emulated


def crc16_arc(data):
    r = 0
    for b in data:
        r ^= b
        for _ in range(8):
            r = (r >> 1) ^ 0xA001 if r & 1 else r >> 1
    return r


def frame(payload):
    crc = crc16_arc(payload)
    return bytes([0x01, len(payload) >> 8, len(payload) & 0xFF, crc >> 8, crc & 0xFF]) + payload


def read_exact(sock, n):
    data = b""
    end = time.monotonic() + DEADLINE_S
    while len(data) < n:
        left = end - time.monotonic()
        if left <= 0:
            raise RuntimeError("timed out after %d of %d bytes" % (len(data), n))
        sock.settimeout(left)
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise RuntimeError("closed after %d of %d bytes" % (len(data), n))
        data += chunk
    return data


def read_frame(sock):
    head = read_exact(sock, 5)
    if head[0] != 0x01:
        raise RuntimeError("bad sync byte: " + head.hex(" "))
    payload = read_exact(sock, (head[1] << 8) | head[2])
    if (head[3] << 8) | head[4] != crc16_arc(payload):
        raise RuntimeError("bad CRC: " + (head + payload).hex(" "))
    return head + payload


def check_status(got, expected_no_time, what):
    """`got` is a whole frame; `expected_no_time` is the frame without its 8 time bytes."""
    if len(got) != len(expected_no_time) + 8:
        raise RuntimeError("%s: %d bytes, expected %d" % (what, len(got), len(expected_no_time) + 8))
    # The CRC covers the time field, so bytes 3-4 were checked by read_frame instead.
    fixed = slice(0, 3), slice(5, len(expected_no_time))
    for part in fixed:
        if got[part] != expected_no_time[part]:
            raise RuntimeError("%s differs:\n got      %s\n expected %s"
                               % (what, got[:-8].hex(" "), expected_no_time.hex(" ")))
    millis = int.from_bytes(got[-8:], "big", signed=True)
    if abs(millis - time.time() * 1000) > 120000:
        raise RuntimeError("%s: time field %d is not now" % (what, millis))


def connect(port):
    end = time.monotonic() + DEADLINE_S
    while True:
        try:
            return socket.create_connection(("127.0.0.1", port), timeout=5)
        except OSError:
            if time.monotonic() > end:
                raise
            time.sleep(0.2)


def main():
    port = int(sys.argv[1])
    model = b"vx925 3.4.1113.1200"
    # Frame header with the CRC bytes left as zero: they depend on the time and are not compared.
    status = bytes([0x01, 0x00, 0x65, 0, 0, 0x01, 0x13]) + model + bytes(64 + 8)
    expansion = bytes([0x01, 0x00, 0x0B, 0, 0, 0x02, 0x00, 0x00])
    assert len(status) == 98 and crc16_arc(b"123456789") == 0xBB3D

    with connect(port) as sock:
        check_status(read_frame(sock), status, "greeting type 1")
        check_status(read_frame(sock), expansion, "greeting type 2")
        print("[linux-client] greeting: 106-byte type 1 and 16-byte type 2 as expected")

        close_output_1 = frame(bytes([0x0A, 0x01, 0x00, 0x01]))
        assert close_output_1.hex(" ") == "01 00 04 d8 93 0a 01 00 01"
        sock.sendall(close_output_1)
        on = bytearray(status)
        on[5 + 85] = 1  # output 1
        check_status(read_frame(sock), bytes(on), "status after close output 1")
        check_status(read_frame(sock), expansion, "expansion status after close output 1")
        print("[linux-client] close output 1: status shows output 1 on")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except Exception as e:  # any failure is a failed check, with its reason
        print("[linux-client] FAIL: %s" % e)
        sys.exit(1)
