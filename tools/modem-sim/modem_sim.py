#!/usr/bin/python3
"""A simulated modem: an FTP service on 127.0.0.1 that behaves like the modem's.

The modem's file system is a folder that behaves like the modem's DOS-style disk: a
backslash in a remote name is a path separator and names are found whatever their
letter case. Every command received is logged one a line (the password as ****), and
a fault script can make the modem misbehave. See README.md beside this file, or run
with --help.
"""

import argparse
import json
import logging
import os
import signal
import socket
import sys

from pyftpdlib.authorizers import AuthenticationFailed, DummyAuthorizer
from pyftpdlib.filesystems import AbstractedFS
from pyftpdlib.handlers import DTPHandler, FTPHandler
from pyftpdlib.servers import FTPServer

TRANSFER_ACTIONS = ("drop", "stall", "truncate", "keep_old", "endless_data", "drip", "refuse_data")
DISK_FULL = "451 Failure writing to local file."
DRIP_INTERVAL = 0.5  # seconds between the bytes of a dripping transfer, unless a rule says
# Seconds between the lines of an endless multi-line reply: often enough that no wait for
# the next byte ever runs out, slowly enough that a client can be watched for minutes.
ENDLESS_LINE_INTERVAL = 0.1
ACTIONS = TRANSFER_ACTIONS + ("endless", "endless_lines", "mute")
RULE_KEYS = {"cmd", "arg", "nth", "reply", "delay", "ack_delay", "end_reply", "action", "after_bytes",
             "drip_bytes", "drip_every", "encoding"}


def fold(name):
    """A name as the modem's disk compares it: ASCII letters in any case are the same."""
    return "".join(c.lower() if c.isascii() else c for c in name)


class Rule:
    """One line of the fault script: which command it matches and what it does."""

    def __init__(self, rule):
        unknown = set(rule) - RULE_KEYS
        if unknown:
            raise ValueError("unknown keys in fault rule %r: %s" % (rule, sorted(unknown)))
        self.cmd = rule.get("cmd", "").upper()
        self.arg = rule.get("arg")
        self.nth = rule.get("nth")
        self.reply = rule.get("reply")
        self.delay = float(rule.get("delay", 0))
        self.ack_delay = float(rule.get("ack_delay", 0))
        self.end_reply = rule.get("end_reply")
        self.action = rule.get("action")
        self.after_bytes = rule.get("after_bytes")
        self.encoding = rule.get("encoding", "utf-8")
        "".encode(self.encoding)  # an unknown encoding is refused with the script
        self.drip_bytes = int(rule.get("drip_bytes", 1))
        self.drip_every = float(rule.get("drip_every", DRIP_INTERVAL))
        if ("drip_bytes" in rule or "drip_every" in rule) and self.action != "drip":
            raise ValueError("drip_bytes and drip_every need action drip")
        if self.drip_bytes < 1 or self.drip_every <= 0:
            raise ValueError("a drip moves at least a byte, at least once")
        if self.action not in (None,) + ACTIONS:
            raise ValueError("unknown action %r" % self.action)
        if self.action == "refuse_data" and self.cmd != "STOR":
            raise ValueError("action refuse_data needs cmd STOR")
        if self.action in ("stall", "truncate", "refuse_data") and self.after_bytes is None:
            raise ValueError("action %r needs after_bytes" % self.action)
        if self.reply is not None and ("\r" in self.reply or "\n" in self.reply):
            raise ValueError("a reply is one line")
        if self.ack_delay and self.cmd not in ("STOR", "RETR"):
            raise ValueError("ack_delay needs cmd STOR or RETR")
        if self.end_reply is not None and (self.cmd not in ("STOR", "RETR") or "\r" in self.end_reply
                                           or "\n" in self.end_reply):
            raise ValueError("end_reply is one line and needs cmd STOR or RETR")
        if ("drip_bytes" in rule or "drip_every" in rule) and self.action != "drip":
            raise ValueError("drip_bytes and drip_every need action drip")
        if self.drip_bytes < 1 or self.drip_every <= 0:
            raise ValueError("a drip moves at least one byte, after a positive pause")

    def matches(self, cmd, arg):
        return (not self.cmd or self.cmd == cmd) and (self.arg is None or self.arg == arg)

    def is_transfer_fault(self):
        return (self.after_bytes is not None or self.ack_delay > 0 or self.end_reply is not None
                or self.action in ("truncate", "keep_old", "mute", "endless_data", "drip"))

    def reply_for(self, handler):
        """The reply line, with {user} and {password} filled in from this session's login,
        as a modem that echoes them would."""
        return (self.reply.replace("{user}", handler.sent_user or "")
                .replace("{password}", handler.sent_password or ""))


class FaultScript:
    def __init__(self, data):
        unknown = set(data) - {"greet", "rules"}
        if unknown:
            raise ValueError("unknown keys in fault script: %s" % sorted(unknown))
        self.greet = data.get("greet", True)
        if self.greet not in (True, False, "endless"):
            raise ValueError("greet is true, false or \"endless\"")
        self.rules = [Rule(rule) for rule in data.get("rules", [])]


class ModemAuthorizer(DummyAuthorizer):
    def validate_authentication(self, username, password, handler):
        try:
            super().validate_authentication(username, password, handler)
        except AuthenticationFailed:
            raise AuthenticationFailed("Login incorrect.")


class ModemFS(AbstractedFS):
    """The modem's file system: "\\" separates folders like "/", and unless the handler is
    case-sensitive a name finds an existing file or folder whatever its letter case."""

    def ftpnorm(self, ftppath):
        return super().ftpnorm(ftppath.replace("\\", "/"))

    def ftp2fs(self, ftppath):
        path = super().ftp2fs(ftppath)
        if self.cmd_channel is None or self.cmd_channel.case_sensitive:
            return path
        root = os.path.normpath(self.root)
        rest = os.path.relpath(path, root)
        if rest == "." or rest.startswith(".."):
            return path
        found = root
        for part in rest.split(os.sep):
            candidate = os.path.join(found, part)
            if not os.path.lexists(candidate):
                # A new name is kept as given; an existing one keeps its own spelling,
                # so an upload replaces the file's contents under the name it had.
                try:
                    names = sorted(os.listdir(found))
                except OSError:
                    names = []
                same = [name for name in names if fold(name) == fold(part)]
                if same:
                    candidate = os.path.join(found, same[0])
            found = candidate
        return found

    def open(self, filename, mode):
        fault = self.cmd_channel.transfer_fault if self.cmd_channel else None
        if fault is None:
            return super().open(filename, mode)
        if "w" in mode and fault.action == "keep_old":
            # Accepts the upload and forgets it: the old file stays as it was.
            return FaultyFile(open(os.devnull, mode), self.cmd_channel, fault, filename)
        if "r" in mode and fault.action == "endless_data":
            return EndlessFile(super().open(filename, mode))
        return FaultyFile(super().open(filename, mode), self.cmd_channel, fault, filename)


class FaultyFile:
    """A file whose transfer goes wrong after `after_bytes` bytes have moved."""

    def __init__(self, inner, handler, rule, name):
        self.inner = inner
        self.handler = handler
        self.rule = rule
        self.name = name
        self.moved = 0
        self.fired = False

    @property
    def closed(self):
        return self.inner.closed

    def close(self):
        self.inner.close()
        if self.rule.ack_delay:
            # The data is all on the disk; the reply that ends the transfer waits.
            self.handler.ack_delay = self.rule.ack_delay
        if self.rule.end_reply is not None and self.rule.action != "refuse_data":
            # The data has moved; the transfer still ends in the rule's reply.
            self.handler.end_reply = self.rule.end_reply
        if self.rule.action == "mute":
            # The data has moved; the reply that ends the transfer, and every later
            # one, is never sent.
            self.handler.muted = True

    def seek(self, *args):
        return self.inner.seek(*args)

    def tell(self):
        return self.inner.tell()

    def _room(self, size):
        limit = self.rule.after_bytes
        return size if limit is None else max(0, min(size, limit - self.moved))

    def read(self, size=-1):
        if self.fired:
            return b"\0"  # never reached: the data channel has been stopped
        room = self._room(size if size >= 0 else 1 << 30)
        data = self.inner.read(room) if room else b""
        self.moved += len(data)
        if self.rule.after_bytes is not None and self.moved >= self.rule.after_bytes:
            self.fire()
        return data

    def write(self, data):
        room = self._room(len(data))
        if self.rule.action != "truncate" or room:
            self.inner.write(data[:room])
        self.moved += room
        if self.rule.after_bytes is not None and self.moved >= self.rule.after_bytes:
            self.fire()
        return len(data)

    def fire(self):
        if self.fired or self.rule.action == "truncate":
            return
        self.fired = True
        dtp = self.handler.data_channel
        if self.rule.action == "stall":
            # The data stops moving; both connections stay open.
            if dtp is not None:
                dtp.del_channel()
        elif self.rule.action == "refuse_data":
            # A disk that is full: the rest of the data is refused by closing its
            # connection under the client, and the control connection says why.
            if dtp is not None:
                dtp._resp = (self.rule.end_reply or DISK_FULL, logging.debug)
                dtp.close()
        else:
            self.handler.drop()


class ModemDTP(DTPHandler):
    """The data connection; a dripping transfer moves the rule's drip_bytes (one) every
    drip_every seconds (half a second), in either direction, the connection resting in
    between."""

    def _drip(self):
        fault = getattr(self.cmd_channel, "transfer_fault", None)
        return fault if fault is not None and fault.action == "drip" else None

    def _rest(self, events, pause):
        self.del_channel()

        def wake():
            if not self._closed:
                self.add_channel(events=events)
        self.ioloop.call_later(pause, wake, _errback=self.handle_error)

    def send(self, data):
        drip = self._drip()
        if drip is None:
            return super().send(data)
        sent = super().send(data[:drip.drip_bytes])
        self._rest(self.ioloop.WRITE, drip.drip_every)
        return sent

    def recv(self, buffer_size):
        drip = self._drip()
        if drip is None:
            return super().recv(buffer_size)
        # A piece may come in several reads; the rest waits only once it is whole.
        chunk = super().recv(drip.drip_bytes - self._dripped)
        self._dripped += len(chunk)
        if self._dripped >= drip.drip_bytes or not chunk:
            self._dripped = 0
            self._rest(self.ioloop.READ, drip.drip_every)
        return chunk

    _dripped = 0


class EndlessFile:
    """A file that never ends: its own bytes, then filler for as long as it is read."""

    def __init__(self, inner):
        self.inner = inner
        self.name = inner.name

    @property
    def closed(self):
        return self.inner.closed

    def close(self):
        self.inner.close()

    def read(self, size=-1):
        size = size if size > 0 else 65536
        return self.inner.read(size) or b"x" * size


class EndlessReply:
    """A reply line that never ends: a code, then filler and never a line break."""

    def __init__(self):
        self.started = False

    def more(self):
        if not self.started:
            self.started = True
            return b"500 "
        return b"x" * 65536


class ModemHandler(FTPHandler):
    abstracted_fs = ModemFS
    dtp_handler = ModemDTP
    auth_failed_timeout = 0
    use_sendfile = False  # transfers go through FaultyFile when a fault is set
    banner = "KV5120M FTP server ready."
    faults = FaultScript({})
    log_file = None
    case_sensitive = False
    # A drop in the middle of sending a file closes the handler, which deletes its
    # data_channel, while pyftpdlib is still in the call that reads the file: the class
    # attribute lets that call find "no data channel" and stop quietly.
    data_channel = None

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.transfer_fault = None
        self.seen = {}
        self.muted = False
        self.ack_delay = 0
        self.end_reply = None
        self.sent_user = None
        self.sent_password = None

    def handle(self):
        if self.faults.greet == "endless":
            self.on_connect()
            self.endless_lines("220")
        elif self.faults.greet:
            super().handle()
        else:
            self.on_connect()

    def endless_lines(self, code, count=0):
        """A multi-line reply that never reaches its last line: `code`- lines, one every
        ENDLESS_LINE_INTERVAL, for as long as the connection is open."""
        if self._closed or self._closing:
            return
        self.push("%s-KV5120M line %d\r\n" % (code, count))
        self.ioloop.call_later(ENDLESS_LINE_INTERVAL, self.endless_lines, code, count + 1,
                               _errback=self.handle_error)

    def respond(self, resp, *args, **kwargs):
        if self.muted or self._closed:
            return
        if self.end_reply is not None and resp.startswith("226"):
            resp, self.end_reply = self.end_reply, None
        if self.ack_delay:
            # The first reply after the file is closed ends the transfer: only a 226 waits.
            delay, self.ack_delay = self.ack_delay, 0
            if resp.startswith("226"):
                self.ioloop.call_later(delay, self.respond, resp, *args,
                                       _errback=self.handle_error, **kwargs)
                return
        super().respond(resp, *args, **kwargs)

    def drop(self):
        """Ends both connections at once, with no reply."""
        for channel in (self.data_channel, self):
            sock = getattr(channel, "socket", None)
            if sock is not None:
                try:
                    sock.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
        self.close()

    def pre_process_command(self, line, cmd, arg):
        if self.log_file:
            shown = "PASS ****" if cmd == "PASS" else line
            self.log_file.write(shown + "\n")
            self.log_file.flush()
        if cmd == "USER":
            self.sent_user = arg
        elif cmd == "PASS":
            self.sent_password = arg
        rule = self.match(cmd, arg)
        if rule is None:
            self.transfer_fault = None
            return super().pre_process_command(line, cmd, arg)
        if rule.delay > 0:
            self.ioloop.call_later(rule.delay, self.apply, rule, line, cmd, arg,
                                   _errback=self.handle_error)
        else:
            self.apply(rule, line, cmd, arg)

    def match(self, cmd, arg):
        found = None
        for index, rule in enumerate(self.faults.rules):
            if not rule.matches(cmd, arg):
                continue
            self.seen[index] = self.seen.get(index, 0) + 1
            if found is None and (rule.nth is None or rule.nth == self.seen[index]):
                found = rule
        return found

    def apply(self, rule, line, cmd, arg):
        if self._closed:
            return
        if rule.reply is not None and rule.encoding != "utf-8" and not self.muted:
            # A modem's reply may carry Korean in code page 949: its bytes as the rule has them.
            super(FTPHandler, self).push((rule.reply_for(self) + "\r\n").encode(rule.encoding))
        elif rule.reply is not None:
            self.respond(rule.reply_for(self))
        elif rule.action == "drop" and rule.after_bytes is None:
            self.drop()
        elif rule.action == "endless":
            self.push_with_producer(EndlessReply())
        elif rule.action == "endless_lines":
            self.endless_lines("200")
        elif rule.action == "mute" and cmd not in ("RETR", "STOR"):
            self.muted = True
            super().pre_process_command(line, cmd, arg)
        else:
            self.transfer_fault = rule if rule.is_transfer_fault() else None
            super().pre_process_command(line, cmd, arg)


def parse_args(argv):
    parser = argparse.ArgumentParser(
        description="Simulated modem: an FTP service on 127.0.0.1 with the modem's "
        "quirks and a fault script.")
    parser.add_argument("--root", required=True, help="folder that holds the modem's files")
    parser.add_argument("--address", default="127.0.0.1",
                        help="address to listen on (default 127.0.0.1; the field tests give "
                        "192.168.1.1 inside a network namespace of their own)")
    parser.add_argument("--port", type=int, default=0, help="port to listen on (0: a free one)")
    parser.add_argument("--idle-timeout", type=float, default=0,
                        help="seconds without a command after which the modem says 421 and "
                        "closes the session (0, the default: 300, as pyftpdlib has it)")
    parser.add_argument("--data-timeout", type=float, default=0,
                        help="seconds the modem tries to open an active data connection before it "
                        "says 421 (0, the default: 30, as pyftpdlib has it)")
    parser.add_argument("--port-file", help="file to write the port number to, once listening")
    parser.add_argument("--user", default=os.environ.get("KORV_FTP_USER") or "adsl",
                        help="login name (default: $KORV_FTP_USER, else adsl)")
    parser.add_argument("--password-file",
                        help="file whose first line is the password (default: "
                        "$KORV_FTP_PASSWORD, else the modem's factory password)")
    parser.add_argument("--log", help="file to append every command received to")
    parser.add_argument("--faults", help="fault script (JSON), see README.md")
    parser.add_argument("--case-sensitive", action="store_true",
                        help="names match only in the same letter case (a Unix server)")
    parser.add_argument("--verbose", action="store_true", help="log the session on stderr")
    return parser.parse_args(argv)


def read_password(args):
    if args.password_file:
        with open(args.password_file, encoding="utf-8") as f:
            return f.readline().rstrip("\r\n")
    return os.environ.get("KORV_FTP_PASSWORD") or "birchlot"


def write_port_file(path, port):
    # Written whole under a temporary name, so a reader never sees half a number.
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write("%d\n" % port)
    os.replace(tmp, path)


def main(argv=None):
    args = parse_args(argv)
    logging.basicConfig(level=logging.DEBUG if args.verbose else logging.WARNING,
                        format="modem-sim: %(message)s")
    if not os.path.isdir(args.root):
        sys.exit("modem-sim: no such folder: %s" % args.root)

    faults = FaultScript({})
    if args.faults:
        try:
            with open(args.faults, encoding="utf-8") as f:
                faults = FaultScript(json.load(f))
        except (OSError, ValueError) as err:
            sys.exit("modem-sim: bad fault script %s: %s" % (args.faults, err))

    authorizer = ModemAuthorizer()
    authorizer.add_user(args.user, read_password(args), os.path.abspath(args.root),
                        perm="elradfmwMT")
    handler = type("Handler", (ModemHandler,), {})
    handler.authorizer = authorizer
    handler.faults = faults
    handler.case_sensitive = args.case_sensitive
    if args.idle_timeout > 0:
        handler.timeout = args.idle_timeout
    if args.data_timeout > 0:
        handler.active_dtp = type("ActiveDTP", (handler.active_dtp,), {"timeout": args.data_timeout})
    if args.log:
        handler.log_file = open(args.log, "a", encoding="utf-8")

    server = FTPServer((args.address, args.port), handler)
    port = server.socket.getsockname()[1]
    if args.port_file:
        write_port_file(args.port_file, port)
    print(port, flush=True)

    # The handler only raises a flag that the loop looks at between polls: an exception
    # raised from it could land in a destructor, where Python ignores it, and the modem
    # would then never stop.
    stopping = []

    def stop(signum, frame):
        stopping.append(signum)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    wait = 0.1
    while not stopping:
        soonest = server.ioloop.loop(wait, blocking=False)
        # Never 0: pyftpdlib's epoll loop takes a time-out of 0 for "wait for ever", and
        # a call due now (an idle limit, a delayed reply) would wait for the next packet.
        wait = 0.1 if soonest is None else max(0.001, min(0.1, soonest))
    server.close_all()
    if handler.log_file:
        handler.log_file.close()


if __name__ == "__main__":
    main()
