#!/usr/bin/python3
"""The watcher live on a veth pair in a throwaway network namespace: how soon
its lines follow their frames, and the processor time it spends per frame.

    live_watch.py WATCHER ARP_SEND [--rounds N] [--stations N] [--samples N]
                  [--alerts-only]

WATCHER is a built quorvale_mon, ARP_SEND the test kit's tool
(build/tests/tools/arp_send). Run as root. The watcher runs in alert mode in
a folder of its own with 4047 listed stations (02:5E:10:00:hi:lo) and a mail
server that refuses at once (nothing listens on 127.0.0.1:2525).

- latency: a stranger's frame, and a listed station claiming an address
  another listed station claimed a second before, SAMPLES times each: the
  time from the moment arp_send has put the frame on the wire to the moment
  the line reaches the reader of the watcher's standard output
  (--alerts-only: no conflicts, for a watcher that does not report them);
- CPU: the first STATIONS (default all 4047) listed stations sent ROUNDS
  times as fast as arp_send can (all 4047: every table a frame reads is out
  of the processor's caches; a few: in them);
  the watcher's user and system time over those frames (frames the kernel
  dropped, which the watcher says, are left out of the count).

Prints one line per figure. Removes its namespace and folder at the end.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

NS = "qlive-%d" % os.getpid()
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def ip(*args):
    subprocess.run(["ip", "-n", NS] + list(args), check=True)


def in_ns(argv):
    return ["ip", "netns", "exec", NS] + argv


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


class Lines:
    """Reads the watcher's standard output, noting when each line came."""

    def __init__(self, stream):
        self.cond = threading.Condition()
        self.lines = []
        threading.Thread(target=self.read, args=(stream,), daemon=True).start()

    def read(self, stream):
        for raw in stream:
            now = time.monotonic()
            with self.cond:
                self.lines.append((now, raw.decode("utf-8", "replace").rstrip("\n")))
                self.cond.notify_all()

    def wait_for(self, start, text, timeout=10):
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for when, line in self.lines[start:]:
                    if line.startswith(text):
                        return when
                left = deadline - time.monotonic()
                if left <= 0:
                    raise SystemExit("no line %r" % text)
                self.cond.wait(left)

    def count(self):
        with self.cond:
            return len(self.lines)


def send(arp_send, frames):
    subprocess.run(in_ns([arp_send, "qsend"] + frames), check=True, stdout=subprocess.DEVNULL)
    return time.monotonic()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("watcher")
    parser.add_argument("arp_send")
    parser.add_argument("--rounds", type=int, default=50)
    parser.add_argument("--stations", type=int, default=4047)
    parser.add_argument("--samples", type=int, default=20)
    parser.add_argument("--alerts-only", action="store_true")
    args = parser.parse_args()

    folder = tempfile.mkdtemp(prefix="quorvale_live.")
    subprocess.run(["ip", "netns", "add", NS], check=True)
    watcher = None
    try:
        ip("link", "set", "lo", "up")
        ip("link", "add", "qwatch", "type", "veth", "peer", "name", "qsend")
        for card in ("qwatch", "qsend"):
            subprocess.run(in_ns(["sysctl", "-qw", "net.ipv6.conf.%s.disable_ipv6=1" % card]),
                           check=True)
            ip("link", "set", card, "up")
        with open(os.path.join(folder, "mac_list.txt"), "w") as f:
            for n in range(1, 4048):
                f.write("02:5E:10:00:%02X:%02X\r\n" % (n >> 8, n & 0xFF))
        with open(os.path.join(folder, "quorvale_mon.ini"), "w") as f:
            f.write("127.0.0.1:2525\r\nops@example.test\r\nwatcher@example.test\r\nWatch\r\n")
        watcher = subprocess.Popen(in_ns([os.path.abspath(args.watcher), "-a"]), cwd=folder,
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE)
        watcher.stdin.write(b"qwatch\n")
        watcher.stdin.close()
        err = b""
        while b"listening on" not in err:
            err += watcher.stderr.read1(4096)
        said = []
        threading.Thread(target=lambda: said.extend(watcher.stderr), daemon=True).start()
        lines = Lines(watcher.stdout)
        time.sleep(1)

        alerts, conflicts = [], []
        for i in range(args.samples):
            mark = lines.count()
            sent = send(args.arp_send, ["02:00:5E:00:0B:%02X,10.99.0.%d" % (i, i + 1)])
            alerts.append(lines.wait_for(mark, "Alert :") - sent)
            if args.alerts_only:
                continue
            send(args.arp_send, ["02:5E:10:00:00:01,10.98.0.%d" % (i + 1)])
            time.sleep(1)
            mark = lines.count()
            sent = send(args.arp_send, ["02:5E:10:00:00:02,10.98.0.%d,op=reply" % (i + 1)])
            conflicts.append(lines.wait_for(mark, "Conflict :") - sent)
        for name, values in (("alert line", alerts), ("conflict line", conflicts)):
            if not values:
                continue
            print("%s after its frame: median %.0f ms, max %.0f ms (%d frames)"
                  % (name, statistics.median(values) * 1000, max(values) * 1000, len(values)))

        time.sleep(1)
        before = cpu_seconds(watcher.pid)
        subprocess.run(in_ns([args.arp_send, "qsend", "--flood", "02:5E:10:00:00:01",
                              str(args.stations),
                              "--repeat", str(args.rounds)]), check=True,
                       stdout=subprocess.DEVNULL)
        time.sleep(2)
        spent = cpu_seconds(watcher.pid) - before
        dropped = sum(int(line.split()[0]) for line in said if b"frames were dropped" in line)
        frames = args.stations * args.rounds - dropped
        print("CPU: %.2f s for %d frames (%d dropped), %.0f ns a frame"
              % (spent, frames, dropped, spent * 1e9 / frames))
    finally:
        if watcher is not None:
            watcher.terminate()
            watcher.wait(10)
        subprocess.run(["ip", "netns", "del", NS])
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
