#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz targets into fuzz/corpus/<target>/.

The seeds are valid frames of every type the devices receive (5, 10 with each sub-command and
layout, 126) and send (1, 2, 8, 125), the framing cases the receive parser must get right
(noise, wildcard and wrong CRCs, empty and long frames, frames cut at awkward points), and
account files for the loader. The frames are built here from the wire format, independently of
the library's code. Run it again after changing a format; the output is deterministic.

  python3 fuzz/make_corpus.py
"""
import base64
import os
import shutil
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")


def crc16_arc(data):
    crc = 0
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def frame(payload, crc=None):
    if crc is None:
        crc = crc16_arc(payload)
    return bytes([0x01]) + struct.pack(">HH", len(payload), crc) + bytes(payload)


# --- inbound messages (client to device) ---------------------------------------------------

def request(code):
    return bytes([5]) + struct.pack(">H", code)


def single(sub, channel):
    return bytes([10, sub]) + struct.pack(">H", channel)


def pulse(channel, ms):
    return bytes([10, 6]) + struct.pack(">Hi", channel, ms)


def pulse_narrow(mask, states, ms):
    return bytes([10, 7, mask, states]) + struct.pack(">i", ms)


def pulse_wide(mask, states, ms):
    return bytes([10, 7]) + struct.pack(">HHi", mask, states, ms)


def set_narrow(mask, states):
    return bytes([10, 10, mask, states])


def set_wide(mask, states):
    return bytes([10, 10]) + struct.pack(">HH", mask, states)


def login(name, password):
    return bytes([126, len(name)]) + name + bytes([len(password)]) + password


INBOUND = {
    "request_usage": request(2),
    "request_other": request(1),
    "request_short": bytes([5, 0]),
    "close_ch1": single(1, 1),
    "open_ch3": single(2, 3),
    "toggle_ch16": single(3, 16),
    "close_ch0": single(1, 0),
    "close_ch17": single(1, 17),
    "toggle_chffff": single(3, 0xFFFF),
    "close_long": single(1, 2) + b"\x00\x00\x00",
    "close_short": bytes([10, 1, 0]),
    "pulse_ch2": pulse(2, 100),
    "pulse_ch9": pulse(9, 5),
    "pulse_negative": pulse(1, -1),
    "pulse_narrow": pulse_narrow(0x81, 0x01, 20),
    "pulse_wide": pulse_wide(0x0102, 0x0100, 20),
    "pulse_len9": pulse_narrow(0x01, 0x01, 20) + b"\x00",
    "set_narrow": set_narrow(0x80, 0x80),
    "set_wide": set_wide(0x0100, 0x0100),
    "set_len5": set_narrow(0x01, 0x01) + b"\x00",
    "sub4": bytes([10, 4, 0, 1]),
    "sub_only": bytes([10]),
    "login_tolm": login(b"tolm", b"tolm"),
    "login_krubo": login(b"krubo", b"krubo"),
    "login_empty_password": login(b"tolm", b""),
    "login_prefix": login(b"tolm", b"to"),
    "login_empty": login(b"", b""),
    "login_base64": login(b"", base64.b64encode(b"krubo:krubo")),
    "login_nul_name": login(b"to\x00lm", b"tolm"),
    "login_max": login(b"n" * 255, b"p" * 255),
    "login_past_end": bytes([126, 4]) + b"tolm" + bytes([200]) + b"tolm",
    "type99": bytes([99, 1, 2, 3, 4, 5, 6]),
}


# --- outbound messages (device to client) --------------------------------------------------

MODEL = b"vx925 3.4.1113.1200"
TIME = 1700000000123


def input_record(state, counter):
    return bytes([state, 0]) + struct.pack(">I", counter) + b"\x00\x00"


def status(inputs=0x05, outputs=0x81, counters=(1, 0, 7, 0, 0, 0, 0, 0xFFFFFFFF)):
    p = bytes([1, len(MODEL)]) + MODEL
    for i in range(8):
        p += input_record(inputs >> i & 1, counters[i])
    p += bytes([outputs >> i & 1 for i in range(8)])
    return p + struct.pack(">q", TIME)


def expansion(nin, nout, inputs=0x0300, outputs=0x8000):
    p = bytes([2, nin])
    for i in range(nin):
        p += input_record(inputs >> (8 + i) & 1, 0)
    p += bytes([nout]) + bytes([outputs >> (8 + i) & 1 for i in range(nout)])
    return p + struct.pack(">q", TIME)


def usage():
    p = bytes([8])
    for i in range(16):
        p += struct.pack(">q", 1000 * i)
    return p + struct.pack(">q", TIME)


def login_result(level):
    return bytes([125, level])


OUTBOUND = {
    "status": status(),
    "expansion_16": expansion(8, 8),
    "expansion_8": expansion(0, 0),
    "expansion_mixed": expansion(3, 5),
    "usage": usage(),
    "login_result_80": login_result(0x80),
    "login_result_40": login_result(0x40),
    "login_result_00": login_result(0x00),
    "login_result_ff": login_result(0xFF),
}


def write(target, name, data):
    folder = os.path.join(CORPUS, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


# --- dralo_receive_fuzz: byte 0 = read count (bits 0-5) and log flag (bits 6-7), then the
# --- reads (2 bytes each, big-endian: a size taken from the stream, 0 = the peer closes, bit 15
# --- set = (value & 0x7FFF) + 1 generated zero bytes), then the stream.

def filler(n):
    assert 1 <= n <= 0x8000
    return 0x8000 | (n - 1)


def receive_input(stream, cuts=(), logs=False):
    assert len(cuts) < 64
    head = bytes([len(cuts) | (0xC0 if logs else 0)])
    for c in cuts:
        head += struct.pack(">H", c)
    return head + stream


def receive_corpus():
    t = "dralo_receive_fuzz"
    for name, payload in INBOUND.items():
        write(t, "in_" + name, receive_input(frame(payload)))
    for name, payload in OUTBOUND.items():
        write(t, "out_" + name, receive_input(frame(payload)))
    close = frame(single(1, 1))
    usage_req = frame(request(2))
    # Framing cases.
    write(t, "crc_wildcard", receive_input(frame(request(2), 0xFFFF)))
    write(t, "crc_wrong", receive_input(frame(request(2), 0x0000) + usage_req))
    write(t, "crc_wrong_inner_sync", receive_input(frame(bytes([99, 1, 0, 3, 0, 0, 5, 0, 2]), 0x1234)))
    write(t, "noise_before", receive_input(b"\x00\xff" + close))
    write(t, "zero_length", receive_input(frame(b"") + usage_req))
    write(t, "two_frames", receive_input(close + usage_req))
    write(t, "byte_by_byte", receive_input(close, cuts=[1] * len(close)))
    write(t, "split_after_crc", receive_input(usage_req, cuts=[5]))
    write(t, "sync_last", receive_input(b"\x00" + close, cuts=[2]))
    write(t, "sync_last_bad_crc", receive_input(b"\x00" + frame(request(2), 0x0101) + usage_req, cuts=[2]))
    write(t, "long_300", receive_input(frame(bytes([99]) + bytes(range(256)) + bytes(43)), cuts=[100, 100]))
    write(t, "peer_close", receive_input(close + usage_req, cuts=[4, 0]))
    write(t, "with_logs", receive_input(frame(login(b"tolm", b"secret")) + close, logs=True))
    write(t, "with_logs_split_login", receive_input(frame(login(b"krubo", b"krubo")), cuts=[9, 3], logs=True))
    write(t, "header_65535", receive_input(b"\x01\xff\xff\xff\xff" + bytes(200)))
    # A frame too large for the buffer: the reads fill it, and the next read finds no room.
    write(t, "buffer_full", receive_input(b"\x01\xff\xff\xff\xff" + usage_req,
                                          cuts=[5, filler(32768), filler(32768), filler(32768)]))
    # The largest frame that fits, wildcard CRC: handed over whole.
    write(t, "wildcard_huge", receive_input(b"\x01\xff\xfa\xff\xff" + usage_req,
                                            cuts=[5, filler(32768), filler(32762)]))
    # A frame that starts behind another one when the buffer fills: the buffer is compacted.
    write(t, "compaction", receive_input(close + b"\x01\xfd\xe8\xff\xff" + usage_req,
                                         cuts=[14, filler(32768), filler(32768), filler(400)]))
    # A command mix that changes outputs many times (every change fans out to the sink).
    mix = b"".join(frame(p) for p in (single(1, 1), single(3, 2), set_wide(0xFFFF, 0xAAAA),
                                      pulse(1, 10), pulse_narrow(3, 1, 5), single(2, 1),
                                      login(b"vifel", b"vifel"), request(2)))
    write(t, "mix", receive_input(mix, cuts=[7, 13, 1, 1, 30]))


# --- dralo_cli_decoder_fuzz: byte 0 chooses the cut (byte 0 / 255 of the stream), then the
# --- stream a client receives.

def decoder_corpus():
    t = "dralo_cli_decoder_fuzz"
    for name, payload in OUTBOUND.items():
        write(t, "out_" + name, bytes([128]) + frame(payload))
    for name in ("request_usage", "close_ch1", "login_tolm", "type99"):
        write(t, "in_" + name, bytes([0]) + frame(INBOUND[name]))
    greeting = frame(status()) + frame(expansion(8, 8))
    write(t, "greeting", bytes([100]) + greeting)
    write(t, "greeting_cut_header", bytes([1]) + greeting)
    write(t, "login_reply", bytes([200]) + frame(login_result(0x40)) + greeting)
    write(t, "noise", bytes([50]) + b"\x00\xff\x7f" + frame(usage()) + b"\x02\x03")
    write(t, "crc_wildcard", bytes([0]) + frame(status(), 0xFFFF))
    write(t, "crc_wrong", bytes([0]) + frame(usage(), 0x0000) + frame(login_result(0)))
    write(t, "malformed_status", bytes([0]) + frame(status()[:-1]))
    write(t, "malformed_expansion", bytes([0]) + frame(bytes([2, 200, 0])))
    write(t, "malformed_usage", bytes([0]) + frame(usage() + b"\x00"))
    write(t, "malformed_login", bytes([0]) + frame(bytes([125])))
    write(t, "empty_frame", bytes([0]) + frame(b""))
    write(t, "incomplete", bytes([255]) + frame(status())[:40])


# --- dralo_accounts_fuzz: the text of an accounts file.

def accounts_corpus():
    t = "dralo_accounts_fuzz"
    files = {
        "defaults": b"krubo:krubo:128\ntolm:tolm:64\nvifel:vifel:0\n",
        "comments": b"# operators\n\n   \n  # indented comment\nop:secret:128\n",
        "crlf": b"a:b:1\r\nc:d:2\r\n",
        "colon_password": b"admin:pa:ss:word:255\n",
        "empty_password": b"guest::0\n",
        "refused": b"blocked:x:-1\n",
        "blanks_kept": b" spaced name : spaced pw :64\n",
        "no_final_newline": b"a:b:7",
        "max_lengths": b"n" * 255 + b":" + b"p" * 255 + b":0\n",
        "err_level_256": b"a:b:256\n",
        "err_level_text": b"a:b:high\n",
        "err_one_colon": b"a:b\n",
        "err_empty_name": b":b:1\n",
        "err_long_name": b"n" * 256 + b":p:1\n",
        "err_nul": b"a:b\x00c:1\n",
        "err_second_line": b"ok:ok:1\nbad line\n",
    }
    for name, text in files.items():
        write(t, name, text)


def main():
    if os.path.isdir(CORPUS):
        shutil.rmtree(CORPUS)
    receive_corpus()
    decoder_corpus()
    accounts_corpus()


if __name__ == "__main__":
    main()
