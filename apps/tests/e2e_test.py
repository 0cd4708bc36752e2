#!/usr/bin/env python3
"""End-to-end tests of dralo-sim and dralo-cli together.

Each case starts dralo-sim on free ports of 127.0.0.1, drives it from its console and with
dralo-cli, and checks what both programs print. Usage:

    e2e_test.py --sim PATH --cli PATH CASE

Every wait has a deadline; every process started here is ended by its own id.
"""

import argparse
import json
import os
import re
import resource
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

SIM = CLI = None
READY = re.compile(r"dralo-sim: \d+ devices? listening on")


class Failure(Exception):
    pass


def check(condition, what, detail=""):
    if not condition:
        raise Failure(what + ("\n--- detail ---\n" + detail if detail else ""))


def free_ports(count):
    """A base port P of `count` consecutive ports on 127.0.0.1 that can be bound now."""
    for _ in range(100):
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            base = probe.getsockname()[1]
        if base + count - 1 > 65535:
            continue
        held = []
        try:
            for port in range(base, base + count):
                s = socket.socket()
                held.append(s)
                s.bind(("127.0.0.1", port))
            return base
        except OSError:
            continue
        finally:
            for s in held:
                s.close()
    raise Failure("no run of %d free ports found" % count)


class Sim:
    """A running dralo-sim with its output collected line by line."""

    def __init__(self, *args, cwd=None, wait_ready=True, preexec_fn=None):
        self.proc = subprocess.Popen([SIM, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, cwd=cwd, preexec_fn=preexec_fn)
        self.out, self.err = [], []
        self.cond = threading.Condition()
        self.readers = [threading.Thread(target=self._read, args=(self.proc.stdout, self.out), daemon=True),
                        threading.Thread(target=self._read, args=(self.proc.stderr, self.err), daemon=True)]
        for r in self.readers:
            r.start()
        if wait_ready:
            self.expect(READY)

    def _read(self, stream, lines):
        for raw in stream:
            with self.cond:
                lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self.cond.notify_all()

    def text(self):
        with self.cond:
            return "\n".join(self.out) + "\n--- stderr ---\n" + "\n".join(self.err)

    def expect(self, pattern, stream="out", start=0, timeout=5.0):
        """Waits for a line matching pattern at or after line index `start`; returns its index."""
        lines = self.out if stream == "out" else self.err
        regex = re.compile(pattern) if isinstance(pattern, str) else pattern
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for i in range(start, len(lines)):
                    if regex.search(lines[i]):
                        return i
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and all(not r.is_alive() for r in self.readers)):
                    raise Failure("dralo-sim never printed /%s/ on %s" % (regex.pattern, stream), self.text())
                self.cond.wait(min(left, 0.1))

    def wait_connections(self, device, port, count, timeout=20.0):
        """Asks for the device's status until it reports `count` connections."""
        deadline = time.monotonic() + timeout
        while True:
            mark = self.mark()
            self.send("status %d" % device)
            line = self.out[self.expect(r"dev %d port %d: \d+ connections?" % (device, port), start=mark)]
            if re.search(r": %d connections?," % count, line):
                return
            check(time.monotonic() < deadline, "%d connections on port %d" % (count, port), line)
            time.sleep(0.1)

    def mark(self, stream="out"):
        with self.cond:
            return len(self.out if stream == "out" else self.err)

    def send(self, line):
        self.proc.stdin.write((line + "\n").encode())
        self.proc.stdin.flush()

    def wait_exit(self, timeout=5.0):
        try:
            rc = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise Failure("dralo-sim did not exit within %.1f s" % timeout, self.text())
        for r in self.readers:
            r.join(2)
        return rc

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(5)
        for stream in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            try:
                stream.close()
            except OSError:
                pass


def cli(*args, stdin=b"", timeout=15):
    """Runs dralo-cli; returns (exit code, stdout, stderr)."""
    try:
        done = subprocess.run([CLI, *args], input=stdin, capture_output=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        raise Failure("dralo-cli %s did not finish within %d s" % (" ".join(args), timeout))
    return done.returncode, done.stdout.decode("utf-8", "replace"), done.stderr.decode("utf-8", "replace")


def cli_ok(*args, stdin=b""):
    rc, out, err = cli(*args, stdin=stdin)
    check(rc == 0, "dralo-cli %s exited %d" % (" ".join(args), rc), out + err)
    return out


def json_lines(text):
    return [json.loads(line) for line in text.splitlines() if line.strip()]


TEMP_FILES = []


def temp_file(text):
    f = tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False)
    f.write(text)
    f.close()
    TEMP_FILES.append(f.name)
    return f.name


def start_sim(*extra, count=1, script=None):
    port = free_ports(count)
    args = ["--fast", "--port", str(port), "--count", str(count), *extra]
    if script is not None:
        args += ["--script", temp_file(script)]
    return Sim(*args), port


# --- cases ---------------------------------------------------------------------------------

def case_options():
    done = subprocess.run([SIM, "--help"], capture_output=True, text=True, timeout=10)
    check(done.returncode == 0 and "Usage: dralo-sim" in done.stdout and "pulse DEV CH MS [COUNT PERIOD]" in done.stdout,
          "dralo-sim --help", done.stdout)
    done = subprocess.run([SIM, "--version"], capture_output=True, text=True, timeout=10)
    check(done.returncode == 0 and re.match(r"dralo-sim \d+\.\d+", done.stdout), "dralo-sim --version", done.stdout)

    bad_sim = [["--bogus"], ["--port", "70000"], ["--port", "0"], ["--port", "65535", "--count", "2"],
               ["--port", "65000", "--count", "537"], ["--count", "0"], ["--count", "x"], ["--inputs", "7"],
               ["--outputs", "17"], ["--ip", "1.2.3"], ["--port"], ["--accounts", "/nonexistent/file"],
               ["--script", "/nonexistent/file"]]
    for args in bad_sim:
        done = subprocess.run([SIM, *args], capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=10)
        check(done.returncode == 2, "dralo-sim %s: exit %d, expected 2" % (args, done.returncode),
              done.stdout + done.stderr)
        lines = done.stderr.strip().splitlines()
        check(len(lines) == 1 and lines[0].startswith("dralo-sim: "), "one error line for %s" % args, done.stderr)
        check("listening" not in done.stdout, "dralo-sim %s must not start" % args, done.stdout)

    rc, out, _ = cli("--help")
    check(rc == 0 and "Usage: dralo-cli" in out and "CH counts from 1" in out, "dralo-cli --help", out)
    rc, out, _ = cli("--version")
    check(rc == 0 and out.startswith("dralo-cli "), "dralo-cli --version", out)

    bad_cli = [[], ["127.0.0.1:5000"], ["127.0.0.1:0", "status"], ["127.0.0.1:65536", "status"], ["localhost", "status"],
               ["127.0.0.1:5000", "frob"], ["127.0.0.1:5000", "close"], ["127.0.0.1:5000", "close", "0"],
               ["127.0.0.1:5000", "close", "17"], ["127.0.0.1:5000", "pulse", "9", "10"],
               ["127.0.0.1:5000", "pulse", "1", "4294967296"], ["127.0.0.1:5000", "set", "0x10000", "0"],
               ["127.0.0.1:5000", "pulse-mask", "0x100", "0x100", "10"], ["127.0.0.1:5000", "send", "0"],
               ["127.0.0.1:5000", "status", "--count", "3"], ["--timeout", "0", "127.0.0.1:5000", "status"],
               ["--bogus", "127.0.0.1:5000", "status"], ["127.0.0.1:5000", "login", "u" * 256]]
    for args in bad_cli:
        rc, out, err = cli(*args)
        check(rc == 2, "dralo-cli %s: exit %d, expected 2" % (args, rc), out + err)
        check(err.startswith("dralo-cli: ") and len(err.strip().splitlines()) == 1, "one error line for %s" % args, err)

    port = free_ports(1)
    rc, out, err = cli("127.0.0.1:%d" % port, "status")
    check(rc == 1 and "refused" in err.lower(), "connection refused is a failure", out + err)

    # A port that is taken: the device cannot listen, so the program does not pretend to run.
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        done = subprocess.run([SIM, "--port", str(taken.getsockname()[1])], capture_output=True, text=True,
                              stdin=subprocess.DEVNULL, timeout=20)
    check(done.returncode == 1 and "is not listening" in done.stderr, "a taken port fails the start",
          done.stdout + done.stderr)

    # A peer that accepts but never greets: the client gives up after its time-out.
    with socket.socket() as silent:
        silent.bind(("127.0.0.1", 0))
        silent.listen()
        started = time.monotonic()
        rc, out, err = cli("--timeout", "0.5", "127.0.0.1:%d" % silent.getsockname()[1], "status")
        took = time.monotonic() - started
    check(rc == 1 and "time-out" in err, "a silent device times out", out + err)
    check(took < 5, "the time-out is kept (%.1f s)" % took)


def case_greeting():
    sim, port = start_sim("--inputs", "12", "--outputs", "10", count=2,
                          script="inputs 1 0x0805 0x0805\noutput 1 9 1\n")
    try:
        dev1 = "127.0.0.1:%d" % (port + 1)
        out = cli_ok(dev1, "status")
        check('status (type 1): "vx925 3.4.1113.1200"' in out, "model text", out)
        check("inputs  1-8: 1 0 1 0 0 0 0 0   counters 1 0 1 0 0 0 0 0" in out, "inputs 1-8", out)
        check("outputs 1-8: 0 0 0 0 0 0 0 0" in out, "outputs 1-8", out)
        check("expansion status (type 2): 4 more inputs, 2 more outputs" in out, "expansion counts", out)
        check("inputs  9-12: 0 0 0 1" in out and "outputs 9-10: 0 1" in out, "expansion channels", out)

        msgs = json_lines(cli_ok("--json", dev1, "status"))
        check([m["type"] for m in msgs] == [1, 2], "status gives a type 1 and a type 2", str(msgs))
        check(msgs[0]["model"] == "vx925 3.4.1113.1200" and msgs[0]["inputs"] == [1, 0, 1, 0, 0, 0, 0, 0],
              "JSON type 1", str(msgs[0]))
        check(msgs[0]["counters"][:3] == [1, 0, 1] and msgs[0]["outputs"] == [0] * 8, "JSON type 1 values", str(msgs[0]))
        check(msgs[1]["first_channel"] == 9 and msgs[1]["inputs"] == [0, 0, 0, 1] and msgs[1]["outputs"] == [0, 1],
              "JSON type 2", str(msgs[1]))
        check(abs(msgs[0]["time"] / 1000 - time.time()) < 60, "status time is the wall clock", str(msgs[0]))

        dev0 = json_lines(cli_ok("--json", "127.0.0.1:%d" % port, "status"))
        check(dev0[0]["inputs"] == [0] * 8 and dev0[1]["inputs"] == [0] * 4, "device 0 is untouched", str(dev0))
        # The host callback lines show the script's changes, as hex and as channel lists.
        sim.expect(r"dev 1 port %d: \d+ connections?, inputs 0x0805 \[0 2 11\], outputs 0x0000 \[\]" % (port + 1))
        sim.expect(r"dev 1 port %d: .*outputs 0x0200 \[9\]" % (port + 1))
    finally:
        sim.close()

    # With the default pacing the greeting comes about one second after the connect.
    port = free_ports(1)
    sim = Sim("--port", str(port))
    try:
        started = time.monotonic()
        cli_ok("127.0.0.1:%d" % port, "status")
        took = time.monotonic() - started
        check(0.8 <= took < 5, "default greeting delay (%.2f s)" % took)
    finally:
        sim.close()


def case_commands():
    sim, port = start_sim("--outputs", "16")
    dev = "127.0.0.1:%d" % port
    try:
        out = cli_ok(dev, "close", "3")
        check("outputs 1-8: 0 0 1 0 0 0 0 0" in out, "close 3 closes output 3 (bit 2)", out)
        sim.expect(r"outputs 0x0004 \[2\]")
        out = cli_ok(dev, "close", "3")
        check("no change" in out and "type 1" not in out, "a close of a closed output reports no change", out)
        out = cli_ok(dev, "toggle", "1")
        check("outputs 1-8: 1 0 1 0 0 0 0 0" in out, "toggle 1", out)
        out = cli_ok(dev, "open", "3")
        check("outputs 1-8: 1 0 0 0 0 0 0 0" in out, "open 3", out)
        # A mask above 0xFF goes out in the wide layout and reaches outputs 9-16.
        out = cli_ok(dev, "set", "0x0300", "0x0100")
        check("outputs 9-16: 1 0 0 0 0 0 0 0" in out, "set with a wide mask", out)
        sim.expect(r"outputs 0x0101 \[0 8\]")
        # --wide forces the wide layout for a narrow mask; the device takes it the same way.
        out = cli_ok("--wide", dev, "set", "0x02", "0x02")
        check("outputs 1-8: 1 1 0 0 0 0 0 0" in out, "set --wide", out)
        out = cli_ok(dev, "close", "16")
        check("outputs 9-16: 1 0 0 0 0 0 0 1" in out, "close 16", out)

        out = cli_ok(dev, "usage")
        check(re.search(r"usage meters \(type 8\)", out), "usage meters", out)
        meters = json_lines(cli_ok("--json", dev, "usage"))
        check(len(meters) == 1 and meters[0]["type"] == 8 and meters[0]["output_usage"][0] > 0,
              "output 1 has been on for a while", str(meters))
        check(meters[0]["output_usage"][2] > 0 and meters[0]["input_usage"] == [0] * 8, "usage of output 3", str(meters))

        # Raw bytes: the usage request framed by hand, and the same payload framed by the tool.
        out = cli_ok(dev, "send", "01 00 03 C0 91 05 00 02")
        check("usage meters (type 8)" in out, "send of a hand-framed request", out)
        out = cli_ok(dev, "frame", "05", "00", "02")
        check("usage meters (type 8)" in out, "frame of a payload", out)

        # The console sees the same outputs.
        mark = sim.mark()
        sim.send("status 0")
        sim.expect(r"dev 0 port %d: \d+ connections?, inputs 0x0000 \[\], outputs 0x8103 \[0 1 8 15\], counts 8 in/16 out"
                   % port, start=mark)
    finally:
        sim.close()


def case_pulses():
    sim, port = start_sim()
    dev = "127.0.0.1:%d" % port
    try:
        started = time.monotonic()
        msgs = json_lines(cli_ok("--json", dev, "pulse", "2", "300"))
        took = time.monotonic() - started
        outputs = [m["outputs"][1] for m in msgs if m["type"] == 1]
        check(outputs == [1, 0], "pulse 2 turns output 2 on, then off", str(msgs))
        check(took >= 0.3, "the pulse lasts its time (%.2f s)" % took)
        msgs = json_lines(cli_ok("--json", dev, "pulse-mask", "0x05", "0x05", "50"))
        outputs = [m["outputs"] for m in msgs if m["type"] == 1]
        check(outputs == [[1, 0, 1, 0, 0, 0, 0, 0], [0] * 8], "pulse-mask", str(msgs))
        out = cli_ok(dev, "pulse-mask", "0x05", "0x00", "50")
        check("no change" in out, "a pulse to the present states changes nothing", out)
        out = cli_ok("--no-wait", dev, "pulse", "1", "100")
        check(out == "", "--no-wait prints nothing", out)
        sim.expect(r"outputs 0x0001 \[0\]")
        sim.expect(r"outputs 0x0000 \[\]", start=sim.expect(r"outputs 0x0001 \[0\]"))

        # A train of input pulses from the console moves the counter and the usage meter.
        sim.send("pulse 0 6 20 3 40")
        sim.send("status 0")
        sim.expect(r"input counters 0-7: 0 0 0 0 0 0 3 0")
        line = sim.out[sim.expect(r"input usage ms 0-7:")]
        check(int(line.split()[-2]) >= 55, "input 6 was on for about 60 ms", line)
        msgs = json_lines(cli_ok("--json", dev, "status"))
        check(msgs[0]["counters"][6] == 3 and msgs[0]["inputs"][6] == 0, "the counter reaches the client", str(msgs))
    finally:
        sim.close()


def case_login():
    sim, port = start_sim("--accounts", temp_file("# test accounts\n\nalice:s3cret:pw:200\r\nbob::0\n"))
    dev = "127.0.0.1:%d" % port
    try:
        rc, out, err = cli(dev, "login", "alice", stdin=b"s3cret:pw\n")
        check(rc == 0 and "login result (type 125): level 200 (0xC8)" in out, "alice logs in", out + err)
        check(out.index("type 125") < out.index("type 1)") < out.index("type 2)"), "125, then 1, then 2", out)
        rc, out, err = cli("--json", dev, "login", "alice", stdin=b"wrong\n")
        check(rc == 1 and "login refused" in err, "a wrong password is refused", out + err)
        msgs = json_lines(out)
        check(msgs[0] == {"kind": "login_result", "type": 125, "level": 255, "accepted": False}, "JSON refusal",
              str(msgs))
        rc, out, err = cli(dev, "login", "bob", stdin=b"")
        check(rc == 0 and "level 0 (0x00)" in out, "an empty password from an empty input", out + err)
        rc, out, err = cli(dev, "login", "krubo", stdin=b"krubo\n")
        check(rc == 1, "the file replaces the default accounts", out + err)
        time.sleep(0.2)
        check("s3cret" not in sim.text(), "no password is ever printed", sim.text())
    finally:
        sim.close()

    # A bad line stops the start, naming its line.
    bad = temp_file("alice:x:1\n# fine\nbroken line\n")
    port = free_ports(1)
    done = subprocess.run([SIM, "--port", str(port), "--accounts", bad], capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, timeout=10)
    check(done.returncode == 2 and ("%s:3:" % bad) in done.stderr, "bad accounts line 3", done.stdout + done.stderr)
    check("listening" not in done.stdout, "no device started", done.stdout)


def case_watch():
    sim, port = start_sim()
    dev = "127.0.0.1:%d" % port
    watcher = subprocess.Popen([CLI, "--json", "--count", "8", dev, "watch"], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
    try:
        greeting = [json.loads(watcher.stdout.readline()) for _ in range(2)]
        check([m["type"] for m in greeting] == [1, 2], "watch shows the greeting", str(greeting))
        sim.send("pulse 0 4 5 3 20")
        out, err = watcher.communicate(timeout=10)
        msgs = json_lines(out)
        check(watcher.returncode == 0 and len(msgs) == 6, "watch stops after --count messages", out + err)
        check([m["inputs"][4] for m in msgs] == [1, 0, 1, 0, 1, 0], "each pulse is an on and an off", out)
        check(msgs[-1]["counters"][4] == 3, "the counter counts the pulses", out)
    finally:
        if watcher.poll() is None:
            watcher.kill()
            watcher.wait(5)

    try:
        started = time.monotonic()
        rc, out, err = cli("--seconds", "0.5", dev, "watch")
        check(rc == 0 and out.count("type 1") == 1, "watch --seconds", out + err)
        check(time.monotonic() - started < 5, "watch --seconds ends in time")

        watcher = subprocess.Popen([CLI, dev, "watch"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        watcher.stdout.readline()
        sim.send("disconnect 0")
        out, err = watcher.communicate(timeout=10)
        check(watcher.returncode == 1 and "connection closed by the device" in err.decode(), "a dropped watch fails",
              out.decode() + err.decode())

        # Ctrl-C ends an unbounded watch normally.
        watcher = subprocess.Popen([CLI, dev, "watch"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        watcher.stdout.readline()
        watcher.send_signal(signal.SIGINT)
        out, err = watcher.communicate(timeout=10)
        check(watcher.returncode == 0, "Ctrl-C ends watch with 0, not %d" % watcher.returncode, err.decode())
    finally:
        if watcher.poll() is None:
            watcher.kill()
            watcher.wait(5)
        sim.close()


def fake_device(frames):
    """A one-shot peer on a free port that sends `frames` (bytes) to its first client and closes."""
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen()
    server.settimeout(10)

    def serve():
        try:
            conn, _ = server.accept()
            with conn:
                conn.sendall(frames)
                time.sleep(0.5)
        except OSError:
            pass
        finally:
            server.close()

    threading.Thread(target=serve, daemon=True).start()
    return "127.0.0.1:%d" % server.getsockname()[1]


def case_bad_frames():
    login = bytes.fromhex("0100021061 7DFF".replace(" ", ""))
    bad_crc = bytes.fromhex("0100021062 7DFF".replace(" ", ""))
    wildcard = bytes.fromhex("010002FFFF 7D40".replace(" ", ""))
    noise = bytes.fromhex("AABB")
    unknown = bytes.fromhex("0100030000 630102".replace(" ", ""))  # CRC 0000 does not match
    unknown_ok = bytes.fromhex("010003FFFF 630102".replace(" ", ""))
    stream = noise + bad_crc + unknown + unknown_ok + wildcard + login

    rc, out, err = cli(fake_device(stream), "watch", "--count", "6")
    check(rc == 0, "watch of a faulty peer", out + err)
    lines = out.splitlines()
    check(lines[0].startswith("2 bytes before a sync byte skipped: AA BB"), "noise reported", out)
    check(lines[1].startswith("bad CRC: frame says 1062, payload gives 1061"), "bad CRC reported", out)
    check("bad CRC: frame says 0000" in lines[2], "second bad CRC reported", out)
    check(lines[3].startswith("unknown message type 99, 3 bytes: 63 01 02"), "unknown type reported", out)
    check("level 64 (0x40)" in lines[4] and "CRC field FFFF" in lines[4], "wildcard CRC noted", out)
    check(lines[5] == "login result (type 125): refused (0xFF)", "good frame after bad ones", out)

    rc, out, err = cli("--json", fake_device(stream), "watch", "--count", "6")
    kinds = [m["kind"] for m in json_lines(out)]
    check(kinds == ["noise", "bad_crc", "bad_crc", "unknown", "login_result", "login_result"], "JSON kinds", out + err)

    # A frame cut short by the close is named in the error.
    rc, out, err = cli(fake_device(login + bytes.fromhex("010065")), "watch")
    check(rc == 1 and "unfinished frame" in err and "refused (0xFF)" in out, "unfinished frame", out + err)


def case_console():
    sim, port = start_sim(script="input 0 1 1\nfly 0\ninput 0 16 1\ninputs 0 0x10000 1\nwait 10\n")
    try:
        first = sim.expect(r":2: unknown command 'fly'", stream="err")
        sim.expect(r":3: CH must be 0\.\.15", stream="err", start=first)
        sim.expect(r":4: MASK must be", stream="err", start=first)
        mark = sim.mark()
        for bad in ["status 1", "input 0 1", "pulse 0 1 50 2 50", "outputs 0 x 1", "x" * 5000]:
            sim.send(bad)
        sim.send("status")
        sim.expect(r"dev 0 port %d: 0 connections, inputs 0x0002 \[1\], outputs 0x0000 \[\]" % port, start=mark)
        at = first
        for error in [r"^error: DEV must be 0\.\.0", r"^error: usage: input DEV CH 0\|1", r"^error: PERIOD must be 51\.\.",
                      r"^error: MASK must be", r"^error: line longer than 4096"]:
            at = sim.expect(error, stream="err", start=at + 1)
        errs = [line for line in sim.err if line.startswith("error: ")]
        check(len(errs) == 8, "one error line per bad command", sim.text())
        mark = sim.mark()
        sim.send("help")
        sim.expect(r"pulse DEV CH MS \[COUNT PERIOD\]", start=mark)
        sim.send("quit")
        check(sim.wait_exit() == 0, "quit exits 0", sim.text())
        sim.expect(r"dralo-sim: stopped")
    finally:
        sim.close()

    # The end of the input stops it too.
    sim, port = start_sim()
    try:
        sim.proc.stdin.close()
        check(sim.wait_exit() == 0, "end of input exits 0", sim.text())
    finally:
        sim.close()

    # --logs makes the folder in the working directory, where the library then logs.
    with tempfile.TemporaryDirectory() as work:
        port = free_ports(1)
        sim = Sim("--fast", "--logs", "--quiet", "--port", str(port), cwd=work)
        try:
            cli_ok("127.0.0.1:%d" % port, "status")
            sim.send("quit")
            check(sim.wait_exit() == 0, "quit with --logs", sim.text())
            check(os.path.isdir(os.path.join(work, "logs")), "logs folder made", str(os.listdir(work)))
            check(os.path.exists(os.path.join(work, "logs", "Simulator.%d.log" % port)), "device log written",
                  str(os.listdir(os.path.join(work, "logs"))))
            check(not any(line.startswith("dev 0") for line in sim.out), "--quiet hides the change lines", sim.text())
        finally:
            sim.close()


def case_shutdown():
    for sig in (signal.SIGINT, signal.SIGTERM):
        sim, port = start_sim(count=2)
        clients = []
        watcher = None
        try:
            for i in range(20):
                c = socket.create_connection(("127.0.0.1", port + i % 2), timeout=5)
                clients.append(c)
            watcher = subprocess.Popen([CLI, "127.0.0.1:%d" % port, "watch"], stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE)
            watcher.stdout.readline()
            sim.wait_connections(0, port, 11)
            deadline = time.monotonic() + 5
            started = time.monotonic()
            os.kill(sim.proc.pid, sig)
            rc = sim.wait_exit(timeout=5)
            took = time.monotonic() - started
            check(rc == 0, "signal %d with clients connected exits 0, not %d" % (sig, rc), sim.text())
            check(took < 3, "shutdown is prompt (%.2f s)" % took)
            sim.expect(r"dralo-sim: stopped")
            # Every client sees its connection end.
            for c in clients:
                c.settimeout(max(0.1, deadline - time.monotonic()))
                try:
                    while c.recv(4096):
                        pass
                except socket.timeout:
                    raise Failure("a client was not disconnected by the shutdown")
                except OSError:
                    pass
            _, err = watcher.communicate(timeout=5)
            check(watcher.returncode == 1 and b"closed" in err, "the watcher sees the end", err.decode())
        finally:
            for c in clients:
                c.close()
            if watcher is not None and watcher.poll() is None:
                watcher.kill()
                watcher.wait(5)
            sim.close()

    # --no-console ignores standard input and runs until a signal.
    port = free_ports(1)
    sim = Sim("--fast", "--no-console", "--port", str(port))
    try:
        sim.proc.stdin.close()
        time.sleep(0.3)
        check(sim.proc.poll() is None, "--no-console keeps running without input")
        cli_ok("127.0.0.1:%d" % port, "status")
        os.kill(sim.proc.pid, signal.SIGTERM)
        check(sim.wait_exit() == 0, "SIGTERM exits 0", sim.text())
    finally:
        sim.close()


def case_many_clients():
    """More clients than the open-file limit the program was started with."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    clients_wanted = 300
    if hard != resource.RLIM_INFINITY and hard < clients_wanted + 100:
        print("skipped: hard open-file limit %d is too low" % hard)
        return
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))  # for this script's own sockets
    low = 128
    port = free_ports(1)
    sim = Sim("--fast", "--quiet", "--port", str(port),
              preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (low, hard)))
    clients = []
    try:
        for _ in range(clients_wanted):
            clients.append(socket.create_connection(("127.0.0.1", port), timeout=5))
        sim.wait_connections(0, port, clients_wanted)
        os.kill(sim.proc.pid, signal.SIGINT)
        check(sim.wait_exit(timeout=10) == 0, "shutdown with %d clients" % clients_wanted, sim.text())
    finally:
        for c in clients:
            c.close()
        sim.close()


CASES = {name[len("case_"):]: fn for name, fn in globals().items() if name.startswith("case_")}


def main():
    global SIM, CLI
    parser = argparse.ArgumentParser()
    parser.add_argument("--sim", required=True)
    parser.add_argument("--cli", required=True)
    parser.add_argument("case", choices=sorted(CASES))
    args = parser.parse_args()
    SIM, CLI = os.path.abspath(args.sim), os.path.abspath(args.cli)
    try:
        CASES[args.case]()
    except Failure as e:
        print("FAILED: %s" % e, file=sys.stderr)
        return 1
    finally:
        for name in TEMP_FILES:
            os.unlink(name)
    print("passed: %s" % args.case)
    return 0


if __name__ == "__main__":
    sys.exit(main())
