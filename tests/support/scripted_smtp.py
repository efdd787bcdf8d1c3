#!/ usr / bin / python3
"""A scripted SMTP server for the tests, for the behaviour a real one does not
show on demand: no STARTTLS, a refused STARTTLS, TLS with a chosen
certificate, a strict EHLO rule, a refused login, an idle time-out, a
connection lost after the end of a mail. It offers AUTH PLAIN LOGIN, takes any
login (unless told to refuse it) and every mail.

    scripted_smtp.py --host ADDRESS --log FILE --starttls none|refuse|offer
                     [--tls-cert PEM --tls-key PEM] [--implicit-tls]
                     [--ehlo-needs-dot] [--refuse-login] [--require-login]
                     [--idle-close SECONDS] [--drop-after-data N]
                     [--data-reply REPLY] [--quit-delay SECONDS]
                     [--stall-at MAIL|. --stall-from N] [--greeting-unfinished]

--ehlo-needs-dot answers an EHLO name that is neither fully qualified nor an
address literal as Postfix's reject_non_fqdn_helo_hostname does.
--idle-close says 421 and closes a connection that sends nothing for SECONDS.
--drop-after-data closes the connection, without a reply, once the end of
the Nth mail (counted over all connections) has arrived.
--data-reply answers the end of every mail with REPLY instead of 250; a 421
closes the connection after it, as a server shutting down does.
--quit-delay waits SECONDS before it answers QUIT.
--stall-at stops answering, from the Nth mail on (--stall-from, counted by
MAIL commands over all connections), at that mail's MAIL command or at its
end ("."): it reads and logs what comes, and says nothing more.
--greeting-unfinished begins a multi-line greeting ("220-") and never ends it.

Prints "port N" on standard output once it accepts connections, then serves
one connection after the other. Every line goes to FILE as it passes, flushed
at once:

    C: <line from the client>      S: <line to the client>
    == connected                   (before each connection's greeting)
    == TLS started                 == TLS failed: <reason>
    == closed                      (after each connection)

Lines are logged as the server sees them: after "== TLS started" they
travelled encrypted. Ends on SIGTERM or SIGINT.
"""

import argparse
import signal
import socket
import ssl
import sys
import time


class Session:
    mails = 0  # ends of mail seen, over all connections
    started = 0  # MAIL commands seen, over all connections

    def __init__(self, conn, log, args, context):
        self.conn = conn
        self.log = log
        self.args = args
        self.context = context
        self.tls = False
        self.logged_in = False
        self.pending = b""

    def note(self, text):
        self.log.write(text + "\n")
        self.log.flush()

    def say(self, line):
        self.note("S: " + line)
        self.conn.sendall(line.encode("ascii") + b"\r\n")

    def read_line(self, idle=None):
        while b"\n" not in self.pending:
            self.conn.settimeout(idle if idle else 60)
            try:
                data = self.conn.recv(65536)
            except socket.timeout:
                if not idle:
                    raise
                self.say("421 4.4.2 idle for too long, closing")
                return None
            if not data:
                return None
            self.pending += data
        line, _, self.pending = self.pending.partition(b"\n")
        text = line.rstrip(b"\r").decode("utf-8", "backslashreplace")
        self.note("C: " + text)
        return text

    def start_tls(self):
        try:
            self.conn = self.context.wrap_socket(self.conn, server_side=True)
        except (ssl.SSLError, OSError) as e:
            self.note("== TLS failed: %s" % e)
            return False
        self.tls = True
        self.pending = b""
        self.note("== TLS started")
        return True

    def ehlo(self, name):
        literal = name.startswith("[") and name.endswith("]")
        if self.args.ehlo_needs_dot and "." not in name and not literal:
            self.say("504 5.5.2 <%s>: Helo command rejected: need fully-qualified hostname" % name)
            return
        lines = ["quorvale-scripted greets " + name]
        if self.args.starttls != "none" and not self.tls:
            lines.append("STARTTLS")
        lines.append("AUTH PLAIN LOGIN")
        for i, text in enumerate(lines):
            self.say(("250 " if i == len(lines) - 1 else "250-") + text)

    def auth(self, words):
        mechanism = words[1].upper() if len(words) > 1 else ""
        if mechanism == "PLAIN":
            if len(words) < 3:
                self.say("334 ")
                if self.read_line() is None:
                    return False
        elif mechanism == "LOGIN":
            if len(words) < 3:
                self.say("334 VXNlcm5hbWU6")
                if self.read_line() is None:
                    return False
            self.say("334 UGFzc3dvcmQ6")
            if self.read_line() is None:
                return False
        else:
            self.say("504 5.5.4 mechanism not offered")
            return True
        if self.args.refuse_login:
            self.say("535 5.7.8 Error: authentication failed")
            return True
        self.logged_in = True
        self.say("235 2.7.0 logged in")
        return True

    def stalls(self, step):
        return self.args.stall_at == step and Session.started >= self.args.stall_from

    def stall(self):
        self.note("== stalled at %s" % (self.args.stall_at or "the greeting"))
        while self.read_line() is not None:
            pass

    def serve(self):
        if self.args.implicit_tls and not self.start_tls():
            return
        if self.args.greeting_unfinished:
            self.say("220-quorvale-scripted ESMTP")
            return self.stall()
        self.say("220 quorvale-scripted ESMTP")
        while True:
            line = self.read_line(self.args.idle_close)
            if line is None:
                return
            words = line.split(" ")
            verb = words[0].upper()
            if verb == "MAIL":
                Session.started += 1
            if verb in ("EHLO", "HELO"):
                self.ehlo(words[1] if len(words) > 1 else "")
            elif verb == "STARTTLS":
                if self.args.starttls == "refuse" or self.tls:
                    self.say("454 4.7.0 TLS not available")
                else:
                    self.say("220 2.0.0 ready to start TLS")
                    if not self.start_tls():
                        return
            elif verb == "AUTH":
                if not self.auth(words):
                    return
            elif verb == "MAIL" and self.args.require_login and not self.logged_in:
                self.say("530 5.7.0 authentication required")
            elif verb == "MAIL" and self.stalls("MAIL"):
                return self.stall()
            elif verb in ("MAIL", "RCPT", "RSET", "NOOP"):
                self.say("250 2.0.0 ok")
            elif verb == "DATA":
                self.say("354 go ahead")
                while True:
                    data = self.read_line()
                    if data is None:
                        return
                    if data == ".":
                        break
                Session.mails += 1
                if Session.mails == self.args.drop_after_data:
                    self.note("== dropped after the end of mail %d" % Session.mails)
                    return
                if self.stalls("."):
                    return self.stall()
                self.say(self.args.data_reply or "250 2.0.0 queued")
                if self.args.data_reply and self.args.data_reply.startswith("421"):
                    return
            elif verb == "QUIT":
                if self.args.quit_delay:
                    self.note("== holding the QUIT reply")
                    time.sleep(self.args.quit_delay)
                self.say("221 2.0.0 bye")
                return
            else:
                self.say("500 5.5.1 unknown command")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--starttls", choices=["none", "refuse", "offer"], required=True)
    parser.add_argument("--tls-cert")
    parser.add_argument("--tls-key")
    parser.add_argument("--implicit-tls", action="store_true")
    parser.add_argument("--ehlo-needs-dot", action="store_true")
    parser.add_argument("--refuse-login", action="store_true")
    parser.add_argument("--require-login", action="store_true")
    parser.add_argument("--idle-close", type=float)
    parser.add_argument("--drop-after-data", type=int, default=0)
    parser.add_argument("--data-reply")
    parser.add_argument("--quit-delay", type=float)
    parser.add_argument("--stall-at", choices=["MAIL", "."])
    parser.add_argument("--stall-from", type=int, default=1)
    parser.add_argument("--greeting-unfinished", action="store_true")
    args = parser.parse_args()

    context = None
    if args.tls_cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.tls_cert, args.tls_key)

    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((args.host, 0))
    listener.listen(8)
    print("port %d" % listener.getsockname()[1], flush=True)
    with open(args.log, "a", encoding="utf-8") as log:
        while True:
            conn, _ = listener.accept()
#A client that stops talking must not hold the server for ever.
            conn.settimeout(60)
            session = Session(conn, log, args, context)
            session.note("== connected")
            try:
                session.serve()
            except (OSError, UnicodeError) as e:
                session.note("== error: %s" % e)
            finally:
                try:
                    session.conn.close()
                except OSError:
                    pass
                session.note("== closed")


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        pass
