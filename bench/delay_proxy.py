#!/usr/bin/python3
"""A TCP proxy that delays every chunk by half a round trip in each direction,
as a distant mail server would, and counts the round trips it carries.

    delay_proxy.py --target PORT --rtt-ms MS --log FILE

Prints "port N" once it accepts connections on 127.0.0.1. A round trip is
counted each time data goes to the client after the client last sent (or
after the connection opened: the greeting). FILE holds two numbers,
"connections round_trips", rewritten at every change. Ends on SIGTERM.
"""

import argparse
import signal
import socket
import sys
import threading
import time


class Counts:
    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()
        self.connections = 0
        self.round_trips = 0

    def write(self):
        with open(self.path, "w") as f:
            f.write("%d %d\n" % (self.connections, self.round_trips))


def pump(src, dst, delay, counts, state, to_client):
    """Forwards src to dst, each chunk sent `delay` seconds after it came."""
    pending = []
    cond = threading.Condition()
    done = [False]

    def sender():
        while True:
            with cond:
                while not pending and not done[0]:
                    cond.wait()
                if not pending:
                    break
                due, data = pending.pop(0)
            wait = due - time.monotonic()
            if wait > 0:
                time.sleep(wait)
            with counts.lock:
                if to_client and state["last"] != "server":
                    counts.round_trips += 1
                    counts.write()
                state["last"] = "server" if to_client else "client"
            try:
                dst.sendall(data)
            except OSError:
                break
        try:
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    t = threading.Thread(target=sender)
    t.start()
    while True:
        try:
            data = src.recv(65536)
        except OSError:
            data = b""
        with cond:
            if not data:
                done[0] = True
                cond.notify()
                break
            pending.append((time.monotonic() + delay, data))
            cond.notify()
    t.join()


def serve(client, args, counts):
    server = socket.create_connection(("127.0.0.1", args.target))
    for s in (client, server):
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    state = {"last": None}
    delay = args.rtt_ms / 2000.0
    up = threading.Thread(target=pump, args=(client, server, delay, counts, state, False))
    down = threading.Thread(target=pump, args=(server, client, delay, counts, state, True))
    up.start()
    down.start()
    up.join()
    down.join()
    client.close()
    server.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--target", type=int, required=True)
    parser.add_argument("--rtt-ms", type=float, required=True)
    parser.add_argument("--log", required=True)
    args = parser.parse_args()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    counts = Counts(args.log)
    counts.write()
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    print("port %d" % listener.getsockname()[1], flush=True)
    while True:
        client, _ = listener.accept()
        with counts.lock:
            counts.connections += 1
            counts.write()
        threading.Thread(target=serve, args=(client, args, counts), daemon=True).start()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        pass
