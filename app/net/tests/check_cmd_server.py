"""A command-protocol client of its own against the command server on 127.0.0.1: hello, login
with the digest (computed here with hashlib), keep-alive, the configuration commands, a table of
invalid frames, and the server's limits (failed logins, login time-out, the 65th connection). A second
server with the default time-outs and throttle, listening on a configured loopback address, is
attacked by peers that never log in: idle connections, a hello without a login, oversized frames
before the login, a peer that stops reading, and password guessing over fresh connections.

usage: check_cmd_server.py <wine-run> <cmd_server_tool.exe>
"""
import hashlib
import queue
import socket
import struct
import subprocess
import sys
import threading
import time

LOGIN_TIMEOUT_MS = 4000
# Short failed-login delays for the first server; the second one runs with the defaults.
THROTTLE_BASE_MS, THROTTLE_MAX_MS = 100, 400
# The second server's configured address: another loopback address.
OTHER_ADDRESS = "127.0.0.2"
failures = []


def check(condition, text):
    print(("ok:   " if condition else "FAIL: ") + text)
    if not condition:
        failures.append(text)


def digest(password):
    h = hashlib.sha1(("o#" + password + "#VrK").encode()).digest()
    # Each 32-bit state word least-significant byte first.
    return b"".join(h[i : i + 4][::-1] for i in range(0, 20, 4))


def packet(command, payload=b"", length=None):
    return struct.pack("<II", 4 + len(payload) if length is None else length, command) + payload


def list_packet(command, count, element, fill=b"\0"):
    body = struct.pack("<I", count) + fill * (max(count, 1) * element)
    return packet(command, body)


class Tool:
    def __init__(self, wine_run, exe, options):
        self.proc = subprocess.Popen([wine_run, exe] + options, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.lines = queue.Queue()
        self.all = []
        threading.Thread(target=self._read, daemon=True).start()
        self.port = int(self.wait("PORT ", 60).split()[1])

    def _read(self):
        for line in self.proc.stdout:
            self.all.append(line.rstrip())
            self.lines.put(line.rstrip())

    def wait(self, prefix, timeout=5):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            try:
                line = self.lines.get(timeout=max(0.01, end - time.monotonic()))
            except queue.Empty:
                break
            if line.startswith(prefix):
                return line
        return None

    def logged(self, text):
        return any(text in line for line in self.all)

    def send(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()


class Client:
    def __init__(self, port, host="127.0.0.1", source=None):
        self.sock = socket.create_connection((host, port), timeout=5,
                                             source_address=(source, 0) if source else None)

    def send(self, data, bytewise=False):
        """Sends; a connection the server has closed shows in the next reply()."""
        try:
            if bytewise:
                for b in data:
                    self.sock.sendall(bytes([b]))
                    time.sleep(0.01)
            else:
                self.sock.sendall(data)
        except OSError:
            pass

    def reply(self, timeout=3):
        """(answered, code), 'closed', or None when nothing came."""
        self.sock.settimeout(timeout)
        data = b""
        try:
            while len(data) < 14:
                chunk = self.sock.recv(14 - len(data))
                if not chunk:
                    return "closed" if not data else ("partial", data)
                data += chunk
        except socket.timeout:
            return None
        except (ConnectionResetError, ConnectionAbortedError):
            return "closed"
        length, command, answered, code = struct.unpack("<IIIH", data)
        if (length, command) != (10, 2):
            return ("bad reply", data)
        return (answered, code)

    def closed(self, timeout=3):
        return self.reply(timeout) == "closed"

    def close(self):
        self.sock.close()


def hello(c, major=0, minor=1):
    c.send(packet(1, bytes([major, minor, 2, 5])))
    return c.reply()


def main():
    wine_run, exe = sys.argv[1:3]
    first_server(Tool(wine_run, exe, [f"login={LOGIN_TIMEOUT_MS}",
                                      f"throttle={THROTTLE_BASE_MS},{THROTTLE_MAX_MS}"]))
    defaults_server(Tool(wine_run, exe, [f"address={OTHER_ADDRESS}"]))
    if failures:
        print(f"{len(failures)} failures")
        sys.exit(1)
    print("all command-server checks passed")


def first_server(tool):
    port = tool.port
    check(tool.logged("default password"), "a warning is logged while the default password is in use")

    # Failed logins: the third closes the connection.
    f = Client(port)
    check(hello(f) == (1, 0), "hello {0, 1} is accepted with code 0")
    for i in range(3):
        f.send(packet(3, b"\x11" * 20))
        check(f.reply() == (3, 4), f"wrong digest {i + 1} gets code 4")
    check(f.closed(), "the connection is closed after three failed logins")

    # Login before hello: closed without a reply.
    early = Client(port)
    early.send(packet(3, digest("p38rkn")))
    check(early.closed(), "a login before the hello closes the client without a reply")

    # Incompatible packet version.
    old = Client(port)
    check(hello(old, 1, 0) == (1, 2), "hello {1, 0} gets code 2")
    check(old.closed(), "and the client is removed")

    # The main client: a wrong digest keeps it, the right one logs it in.
    a = Client(port)
    check(hello(a) == (1, 0), "first client confirmed")
    a.send(packet(3, b"\0" * 20))
    check(a.reply() == (3, 4), "wrong digest: code 4, still connected")
    a.send(packet(3, digest("p38rkn")))
    check(a.reply() == (3, 0), "the digest of the password logs in")
    check(tool.wait("LOGGEDIN") is not None, "the logged-in event fires")
    a.send(packet(513))
    check(a.reply() == (513, 0), "keep-alive answered with code 0")
    name = b"A" * 40  # no terminator inside the field
    a.send(packet(5, struct.pack("<H", 5000) + b"\0" * 20 + bytes([1, 8]) + name))
    line = tool.wait("SERVERCONFIG")
    check(line is not None and line.split()[1] == "A" * 39 and line.split()[2] == "8",
          f"server configuration reaches its event with the name ended inside its field ({line})")
    a.send(list_packet(258, 99, 262, b"B"))
    check(a.reply() == (258, 0), "streams configuration of 99 rows answered by its handler")
    line = tool.wait("STREAMS")
    check(line is not None and line.split()[1] == "B" * 259 and line.split()[2] == "99",
          "its rows end inside their fields")
    for command, payload in ((4, b"\0" * 51), (257, struct.pack("<I", 2) + b"\0" * 8),
                             (259, struct.pack("<I", 1) + b"\0" * 41), (0x2AB, b"")):
        a.send(packet(command, payload))
    a.send(packet(513))
    check(a.reply() == (513, 0), "commands 4, 257, 259 and 0x2AB are accepted without a reply")

    # A second client: busy.
    b = Client(port)
    check(hello(b) == (1, 3), "a second client's hello gets code 3 (busy)")
    check(b.closed(), "and that client is removed")

    # Invalid frames, each on a fresh connection: no reply, the connection is dropped.
    invalid = [
        ("login with length word 8", packet(3, b"\0" * 4, length=8)),
        ("length word 0", packet(0x2AB, length=0)),
        ("unknown command", packet(6)),
        ("hello one byte longer than its length word", packet(1, b"\0\1\2\5", length=9)),
        ("list with count 4003", list_packet(258, 4003, 262)),
        ("list length word one short", list_packet(258, 5, 262)[:0]
         + struct.pack("<II", 4 + 4 + 5 * 262 - 1, 258) + struct.pack("<I", 5) + b"\0" * 262),
        ("list whose count would wrap in 32 bits", struct.pack("<III", 22, 258, 16393005)
         + b"\0" * 262),
    ]
    for name, frame in invalid:
        c = Client(port)
        c.send(frame)
        check(c.closed(), f"invalid frame ({name}) drops the client")
        c.close()
    check(tool.logged("Invalid data from client"), "invalid data is logged")
    a.send(list_packet(258, 4002, 262, b"C"))
    check(a.reply() == (258, 0), "the largest list (4,002 rows, 1,048,536 bytes) is accepted")
    line = tool.wait("STREAMS")
    check(line is not None and line.split()[2] == "4002", f"with all its rows ({line and line[-12:]})")
    # A valid frame one byte at a time is answered only once it is whole.
    s = Client(port)
    s.send(packet(1, bytes([0, 1, 2, 5]))[:7], bytewise=True)
    check(s.reply(0.5) is None, "seven bytes of a header get no answer")
    s.send(packet(1, bytes([0, 1, 2, 5]))[7:], bytewise=True)
    check(s.reply() == (1, 3), "the completed hello is answered (busy: the first client is in)")

    # The server keeps serving the logged-in client throughout.
    a.send(packet(513))
    check(a.reply() == (513, 0), "the first client is still served")

    # Connections up to the limit; the next one takes the place of the oldest that never said
    # hello; the logged-in client keeps its own.
    held = [Client(port) for _ in range(63)]  # with the first client: 64
    time.sleep(1.0)
    extra = Client(port)
    check(extra.reply(0.5) is None, "the 65th connection is served")
    check(all(c.reply(0.05) is None for c in held[1:6]), "the others stay open")
    # (before the login time-out could drop it)
    check(held[0].closed(1.5), "and the oldest connection that never said hello is dropped for it")
    for c in held[:10]:
        c.close()
    time.sleep(1.0)
    late = Client(port)
    check(hello(late) == (1, 3), "after some leave, a new connection is served: still listening")
    # Clients that do not log in are dropped after the time-out; the logged-in one stays.
    time.sleep(LOGIN_TIMEOUT_MS / 1000 + 1.5)
    check(held[20].closed(1), "a client that did not log in is dropped after the time-out")
    a.send(packet(513))
    check(a.reply() == (513, 0), "the logged-in client is not dropped")

    # A new password takes effect for the next login by itself.
    a.close()
    time.sleep(0.5)
    tool.send("password n3w-Secret")
    check(tool.wait("PASSWORD") is not None, "password changed")
    n = Client(port)
    check(hello(n) == (1, 0), "hello after the first client left")
    n.send(packet(3, digest("p38rkn")))
    check(n.reply() == (3, 4), "the old password no longer logs in")
    n.send(packet(3, digest("n3w-Secret")))
    check(n.reply() == (3, 0), "the new password logs in")
    for c in held[10:]:
        c.close()
    extra.close()
    n.close()

    # Failed logins slow down the next login from the same address, over fresh connections too:
    # the delays grow to the maximum, and a right digest, once answered, clears them.
    time.sleep(THROTTLE_MAX_MS / 1000)
    answered = []
    for _ in range(5):
        c = Client(port)
        hello(c)
        c.send(packet(3, b"\x22" * 20))
        check(c.reply() == (3, 4), "a wrong digest over a fresh connection gets code 4")
        answered.append(time.monotonic())
        c.close()
    gaps = [round(b - a, 3) for a, b in zip(answered, answered[1:])]
    expected = [min(THROTTLE_BASE_MS << i, THROTTLE_MAX_MS) / 1000 for i in range(4)]
    check(all(g >= e * 0.9 for g, e in zip(gaps, expected)) and gaps[-1] < 2 * THROTTLE_MAX_MS / 1000,
          f"the answers come after growing delays up to the maximum ({gaps}, at least {expected})")
    c = Client(port)
    hello(c)
    c.send(packet(3, digest("n3w-Secret")))
    check(c.reply() == (3, 0), "the right digest still logs in, once the delay has passed")
    c.close()
    time.sleep(0.3)
    c = Client(port)
    hello(c)
    start = time.monotonic()
    c.send(packet(3, b"\x22" * 20))
    check(c.reply() == (3, 4) and time.monotonic() - start < THROTTLE_BASE_MS / 1000,
          "after a successful login the next wrong digest is answered at once")
    c.close()

    # Loopback only, unless configured: not reachable on another address of this machine.
    try:
        socket.create_connection((OTHER_ADDRESS, port), timeout=2).close()
        reached = True
    except OSError:
        reached = False
    check(not reached, f"the server with no address configured is not reachable on {OTHER_ADDRESS}")
    stop(tool)


def stop(tool):
    tool.send("quit")
    line = tool.wait("STOPPED", 20)
    check(line == "STOPPED 1", f"the server thread ran until the stop ({line})")
    tool.proc.wait(timeout=20)


def count_logged(tool, text):
    return sum(text in line for line in tool.all)


def defaults_server(tool):
    """The default time-outs and throttle, on a configured address."""
    port = tool.port
    try:
        socket.create_connection(("127.0.0.1", port), timeout=2).close()
        reached = True
    except OSError:
        reached = False
    check(not reached, "a server configured for another address does not listen on 127.0.0.1")

    def connect(source=None):
        return Client(port, OTHER_ADDRESS, source)

    # A full table of idle connections does not keep a client out: the oldest idle one goes.
    idle = [connect() for _ in range(64)]
    time.sleep(0.5)
    c = connect()
    check(hello(c) == (1, 0), "with 64 idle connections a new client is confirmed")
    c.send(packet(3, digest("p38rkn")))
    check(c.reply() == (3, 0), "and logs in")
    check(idle[0].closed(2), "the oldest idle connection made room for it")
    check(idle[-1].reply(0.05) is None, "the newest idle connection stays")
    c.close()
    # Reconnecting idle peers do not lock the table either.
    idle += [connect() for _ in range(8)]
    time.sleep(0.3)
    c = connect()
    check(hello(c) == (1, 0), "after more idle connections a new client is still confirmed")
    c.close()
    for i in idle:
        i.close()
    time.sleep(0.5)

    # A peer that says hello and never logs in keeps the others out for a few seconds at most.
    lurker = connect()
    check(hello(lurker) == (1, 0), "a peer that only says hello is confirmed")
    busy = connect()
    check(hello(busy) == (1, 3), "meanwhile another client's hello is busy")
    check(busy.closed(), "and that client is removed")
    start = time.monotonic()
    served = None
    while time.monotonic() - start < 12:
        c = connect()
        answer = hello(c)
        if answer == (1, 0):
            served = c
            break
        c.close()
        time.sleep(0.5)
    waited = time.monotonic() - start
    check(served is not None and waited < 7,
          f"a client that follows the protocol is confirmed within seconds ({waited:.1f} s)")
    check(lurker.closed(1), "the peer that did not log in was dropped")
    if served:
        served.send(packet(3, digest("p38rkn")))
        check(served.reply() == (3, 0), "and the client that waited logs in")
        served.close()
    time.sleep(0.3)

    # Before the login only frames of hello's and login's size are taken: a peer cannot make the
    # server hold a megabyte for a list it declares.
    big = list_packet(258, 4002, 262)[:2000]
    early = [connect() for _ in range(8)]
    for e in early:
        e.send(big)
    check(all(e.closed(2) for e in early), "a large frame before the hello drops the peer at once")
    confirmed = connect()
    check(hello(confirmed) == (1, 0), "a client is confirmed")
    confirmed.send(big)
    check(confirmed.closed(2), "a large frame before the login drops it at once")
    check(count_logged(tool, "Invalid data from client") >= 9, "as invalid data")
    time.sleep(0.3)

    # A logged-in peer that stops reading holds up nobody, and leaves with one log line at most.
    before = count_logged(tool, "Sending error")
    deaf = connect("127.0.0.4")
    check(hello(deaf) == (1, 0), "a client is confirmed")
    deaf.send(packet(3, digest("p38rkn")))
    check(deaf.reply() == (3, 0), "and logs in")
    deaf.sock.setblocking(False)
    flood = packet(513) * 1024
    sent, start = 0, time.monotonic()
    while sent < (32 << 20) and time.monotonic() - start < 4:
        try:
            sent += deaf.sock.send(flood)
        except BlockingIOError:
            time.sleep(0.01)
        except OSError:
            break
    probe = connect()
    answer = hello(probe)
    check(answer in ((1, 0), (1, 3)),
          f"while it does not read, another client's hello is answered ({answer}, {sent} bytes sent)")
    probe.close()
    deaf.close()
    time.sleep(1.0)
    c = connect()
    start = time.monotonic()
    answer = hello(c)
    check(answer == (1, 0) and time.monotonic() - start < 1,
          f"after it left, the next client is confirmed at once ({answer})")
    c.close()
    errors = count_logged(tool, "Sending error") - before
    check(errors <= 1, f"its failed sends are logged once at most ({errors} lines)")

    # Password guessing over fresh connections is slowed for the guessing address only.
    answered, start = 0, time.monotonic()
    while time.monotonic() - start < 3:
        c = connect()
        if hello(c) == (1, 0):
            c.send(packet(3, b"\x33" * 20))
            if c.reply(5) == (3, 4):
                answered += 1
        c.close()
    check(answered <= 6, f"wrong digests over fresh connections are answered slowly ({answered} in 3 s)")
    time.sleep(0.3)
    other = connect("127.0.0.3")
    check(hello(other) == (1, 0), "a client from another address is confirmed")
    start = time.monotonic()
    other.send(packet(3, b"\x33" * 20))
    check(other.reply() == (3, 4) and time.monotonic() - start < 0.3,
          "its wrong digest is answered at once: the delay belongs to the guessing address")
    other.send(packet(3, digest("p38rkn")))
    check(other.reply() == (3, 0), "and its right digest logs it in")
    other.close()
    stop(tool)


if __name__ == "__main__":
    main()
