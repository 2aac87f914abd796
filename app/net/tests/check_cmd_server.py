"""A command-protocol client of its own against the command server on 127.0.0.1: hello, login
with the digest (computed here with hashlib), keep-alive, the configuration commands, a table of
invalid frames, the server's limits (failed logins, login time-out, the 65th connection) and
broadcasts through the clients' send queues. A second server with the default time-outs and
throttle, listening on a configured loopback address, is attacked by peers that never log in: idle
connections, a relay of hellos without a login, oversized frames before the login, a peer that
stops reading, and password guessing over fresh connections. A third one, with a short time to log
in after the hello, answers a login that waits its turn past that time. A fourth one sends a first
login's reply ahead of the broadcasts queued meanwhile, and drops the clients that send no
keep-alive for longer than a short limit.

usage: check_cmd_server.py <wine-run> <cmd_server_tool.exe>
"""
import hashlib
import queue
import select
import socket
import struct
import subprocess
import sys
import threading
import time

LOGIN_TIMEOUT_MS = 4000
# The fourth server's silence limit: a logged-in client without a keep-alive for longer is dropped.
SILENCE_MS = 1500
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

    def wait(self, prefix, timeout=30):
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
    def __init__(self, port, host="127.0.0.1", source=None, rcvbuf=None):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        if source:
            self.sock.bind((source, 0))
        self.sock.settimeout(5)
        self.sock.connect((host, port))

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

    def reply(self, timeout=30):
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

    def packet(self, timeout=30):
        """(command, payload) of the next whole packet, or None when none came in time."""
        self.sock.settimeout(timeout)
        try:
            header = self._exactly(8)
            length, command = struct.unpack("<II", header)
            return command, self._exactly(length - 4)
        except (socket.timeout, OSError, EOFError):
            return None

    def _exactly(self, n):
        data = bytearray()
        while len(data) < n:
            chunk = self.sock.recv(min(n - len(data), 1 << 20))
            if not chunk:
                raise EOFError
            data += chunk
        return bytes(data)

    def readable(self, timeout):
        return bool(select.select([self.sock], [], [], timeout)[0])

    def closed(self, timeout=30):
        return self.reply(timeout) == "closed"

    def close(self):
        self.sock.close()


def hello(c, major=0, minor=1):
    c.send(packet(1, bytes([major, minor, 2, 5])))
    return c.reply()


def confirmed_client(port):
    """A fresh client whose hello is confirmed. A client closed just before may not have been
    seen leaving yet (its place is then busy): the hello is tried again on a new connection."""
    end = time.monotonic() + 30
    while True:
        c = Client(port)
        answer = hello(c)
        if answer != (1, 3) or time.monotonic() >= end:
            check(answer == (1, 0), f"a fresh client is confirmed ({answer})")
            return c
        c.close()
        time.sleep(0.05)


def main():
    wine_run, exe = sys.argv[1:3]
    # Without the hello hold-off: its flows say hello without logging in and go on at once.
    first_server(Tool(wine_run, exe, [f"login={LOGIN_TIMEOUT_MS}", "holdoff=0,0",
                                      f"throttle={THROTTLE_BASE_MS},{THROTTLE_MAX_MS}"]))
    defaults_server(Tool(wine_run, exe, [f"address={OTHER_ADDRESS}"]))
    late_login_server(Tool(wine_run, exe, ["confirm=1500", "throttle=3000,3000"]))
    login_order_server(Tool(wine_run, exe, [f"silence={SILENCE_MS}"]))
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
    # The logged-in event comes before the login's reply: the reply waits while the event is held.
    tool.send("hold")
    check(tool.wait("HOLDING") is not None, "the logged-in event is to be held")
    a.send(packet(3, digest("p38rkn")))
    check(tool.wait("LOGGEDIN") is not None, "the logged-in event fires")
    check(not a.readable(0.3), "the login's reply is not sent before the logged-in event has run")
    tool.send("release")
    check(a.reply() == (3, 0), "the digest of the password logs in")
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
    n = confirmed_client(port)  # hello after the first client left
    n.send(packet(3, digest("p38rkn")))
    check(n.reply() == (3, 4), "the old password no longer logs in")
    n.send(packet(3, digest("n3w-Secret")))
    check(n.reply() == (3, 0), "the new password logs in")
    for c in held[10:]:
        c.close()
    extra.close()
    n.close()

    # Failed logins slow down the next login from the same address, over fresh connections too:
    # the delays grow to the maximum, and a right digest, once answered, clears them. The gaps
    # between answers can only grow with load; the last login's own wait is the capped delay,
    # far below the 3.2 s it would be if the delays kept doubling.
    time.sleep(THROTTLE_MAX_MS / 1000)
    answered, last_wait = [], None
    for _ in range(7):
        c = confirmed_client(port)
        sent = time.monotonic()
        c.send(packet(3, b"\x22" * 20))
        check(c.reply() == (3, 4), "a wrong digest over a fresh connection gets code 4")
        answered.append(time.monotonic())
        last_wait = answered[-1] - sent
        c.close()
    gaps = [round(b - a, 3) for a, b in zip(answered, answered[1:])]
    expected = [min(THROTTLE_BASE_MS << i, THROTTLE_MAX_MS) / 1000 for i in range(len(gaps))]
    check(all(g >= e * 0.9 for g, e in zip(gaps, expected)) and last_wait < 5 * THROTTLE_MAX_MS / 1000,
          f"the answers come after growing delays up to the maximum ({gaps}, at least {expected}; "
          f"the last waited {last_wait:.3f} s)")
    # A right login clears its address's failures: of two wrong digests sent at once after it,
    # the second waits the first delay, not the longest one that the failures before the login
    # had reached. The server cannot answer it before the delay it keeps for the address has
    # passed since the first one came in, so a server that kept the failures never answers it
    # within the bound, halfway between the two delays; load only lengthens the wait, so the
    # shortest of a few tries (each after a right login again) is the one compared.
    bound = (THROTTLE_BASE_MS + THROTTLE_MAX_MS) / 2000
    waits = []
    for _ in range(5):
        c = confirmed_client(port)
        c.send(packet(3, digest("n3w-Secret")))
        logged_in = c.reply()
        c.close()
        check(logged_in == (3, 0), "the right digest still logs in, once the delay has passed")
        c = confirmed_client(port)
        sent = time.monotonic()
        c.send(packet(3, b"\x22" * 20) + packet(3, b"\x23" * 20))
        answers = (c.reply(), c.reply())
        waits.append(round(time.monotonic() - sent, 3))
        c.close()
        check(answers == ((3, 4), (3, 4)), f"both wrong digests get code 4 ({answers})")
        if waits[-1] < bound:
            break
    check(min(waits) < bound,
          f"after a successful login the failures start again from the first delay: the second "
          f"of two wrong digests is answered within {bound} s (waited {waits})")

    # Loopback only, unless configured: not reachable on another address of this machine.
    try:
        socket.create_connection((OTHER_ADDRESS, port), timeout=2).close()
        reached = True
    except OSError:
        reached = False
    check(not reached, f"the server with no address configured is not reachable on {OTHER_ADDRESS}")
    broadcasts(tool)
    stop(tool)


def read_stream(client, n, timeout=30):
    """The next n packets: ("M", sequence, elements) for a broadcast list whose elements all hold
    its sequence number, ("R", answered, code) for a reply, anything else as it is."""
    out = []
    for _ in range(n):
        p = client.packet(timeout)
        if p is None:
            out.append(None)
            break
        command, payload = p
        if command == 257 and len(payload) >= 8:
            count, seq = struct.unpack_from("<II", payload)
            whole = len(payload) == 4 + 4 * count and payload[4:] == struct.pack("<I", seq) * count
            out.append(("M", seq, count) if whole else ("broken", seq, count, len(payload)))
        elif command == 2 and len(payload) == 6:
            out.append(("R",) + struct.unpack("<IH", payload))
        else:
            out.append((command, len(payload)))
    return out


def clients(tool):
    """The server's clients: {name: (state, messages queued, bytes kept back)}."""
    tool.send("clients")
    rows = {}
    while True:
        line = tool.wait("CLIENT", 5)
        if line is None or line.startswith("CLIENTS "):
            return rows
        _, name, state, queued, kept = line.split()
        rows[name] = (int(state), int(queued), int(kept))


def wait_client(tool, name):
    end = time.monotonic() + 30
    while time.monotonic() < end:
        if name in clients(tool):
            return True
    return False


def broadcasts(tool):
    """Broadcasts reach every logged-in client through its send queue, in order with its replies;
    the others get nothing; a message is freed once no client holds it."""
    port = tool.port
    tool.send("broadcast 1 4")
    check(tool.wait("BROADCAST") == "BROADCAST 0", "a broadcast that no client takes is freed")
    x = Client(port)
    hello(x)
    x.send(packet(3, digest("n3w-Secret")))
    check(x.reply() == (3, 0), "a client logs in")
    # The protocol admits one logged-in client: the tool makes a second one of a silent peer.
    y = Client(port, source="127.0.0.9", rcvbuf=4096)
    check(wait_client(tool, "'127.0.0.9'"), "a second peer is connected")
    tool.send("promote")
    check(tool.wait("PROMOTED") == "PROMOTED 1", "and is made a logged-in client")
    z = Client(port, source="127.0.0.10")
    check(wait_client(tool, "'127.0.0.10'"), "a third peer is connected and does not log in")
    for i in range(3):
        tool.send(f"broadcast 1 {i + 1}")
        tool.wait("BROADCAST")
        for c in (x, y):
            c.send(packet(513))
    # Each keep-alive went out after its broadcast was queued: its reply must not overtake it.
    for name, c in (("first", x), ("second", y)):
        got = read_stream(c, 6)
        messages = [i for i, g in enumerate(got) if g and g[0] == "M"]
        replies = [i for i, g in enumerate(got) if g == ("R", 513, 0)]
        check([got[i] for i in messages] == [("M", 2 + i, i + 1) for i in range(3)]
              and len(replies) == 3 and all(r > m for r, m in zip(replies, messages)),
              f"the {name} logged-in client gets each broadcast in order, ahead of the reply that followed it ({got})")
    check(z.reply(0.3) is None, "the peer that did not log in gets none of them")

    # The second client stops reading: of eight packets of the largest size the socket takes some,
    # the one it takes part of is kept back, the others wait in the queue; replies meanwhile go
    # behind what is kept. Once it reads again everything comes, whole and in order.
    big = (0x100000 - 12) // 4
    tool.send(f"broadcast 8 {big}")
    tool.wait("BROADCAST")
    got = read_stream(x, 8)
    check(got == [("M", 5 + i, big) for i in range(8)],
          f"the reading client gets the eight large broadcasts whole and in order ({got[-1:]})")
    for _ in range(3):
        y.send(packet(513))
    end, rows = time.monotonic() + 30, []
    while time.monotonic() < end:
        row = clients(tool).get("'127.0.0.9'")
        rows.append(row)
        if row and row[2] >= 3 * 14 and row[1] > 0 and len(rows) > 3:
            break
    check(all(r and r[2] <= 0x100000 + 3 * 14 for r in rows) and rows[-1][1] > 0 and rows[-1][2] > 0,
          f"the slow reader's messages wait in its queue, at most one of them kept back ({rows[-3:]})")
    got = read_stream(y, 11)
    messages = [g for g in got if g and g[0] != "R"]
    check(messages == [("M", 5 + i, big) for i in range(8)] and got.count(("R", 513, 0)) == 3,
          f"once it reads, it gets them all whole and in order, its replies between them ({got})")
    end, live = time.monotonic() + 30, None
    while time.monotonic() < end and live != "LIVE 0":
        tool.send("live")
        live = tool.wait("LIVE")
    check(live == "LIVE 0", f"every message is freed once sent to all ({live})")
    for c in (x, y, z):
        c.close()


def stop(tool):
    tool.send("quit")
    line = tool.wait("STOPPED", 20)
    check(line == "STOPPED 1", f"the server thread ran until the stop ({line})")
    tool.proc.wait(timeout=20)


def count_logged(tool, text, at_least=0, timeout=30):
    """Lines holding text; waits up to timeout for at_least of them, since a line reaches this
    reader only after the tool's output pipe has carried it."""
    end = time.monotonic() + timeout
    while True:
        n = sum(text in line for line in tool.all)
        if n >= at_least or time.monotonic() >= end:
            return n
        time.sleep(0.05)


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
    c.send(packet(3, digest("p38rkn")))
    check(c.reply() == (3, 0), "and logs in")
    c.close()
    for i in idle:
        i.close()
    time.sleep(0.5)

    # A relay from one address keeps a hello in place without logging in: each time its hello is
    # dropped for not logging in, its other connection says hello at once. A client that follows
    # the protocol from another address is still served within seconds, time after time.
    relay_end = time.monotonic() + 20
    relay_hellos = {"confirmed": 0, "busy": 0}

    def relay():
        spare = [connect("127.0.0.2"), connect("127.0.0.2")]
        holder = None
        while time.monotonic() < relay_end:
            if holder is not None:
                if holder.reply(0.02) == "closed":
                    holder.close()
                    holder = None
                continue
            c = spare.pop(0)
            answer = hello(c)
            spare.append(connect("127.0.0.2"))
            if answer == (1, 0):
                holder = c
                relay_hellos["confirmed"] += 1
            else:
                relay_hellos["busy"] += 1
                c.close()
                time.sleep(0.05)
        for c in spare + ([holder] if holder else []):
            c.close()

    relaying = threading.Thread(target=relay)
    relaying.start()
    while relay_hellos["confirmed"] == 0 and time.monotonic() < relay_end:
        time.sleep(0.05)
    waits = []
    while time.monotonic() < relay_end - 2:
        start, served = time.monotonic(), None
        while time.monotonic() - start < 12:
            c = connect("127.0.0.5")
            if hello(c) == (1, 0):
                served = c
                break
            c.close()
            time.sleep(0.5)
        waits.append(round(time.monotonic() - start, 1))
        if not served:
            break
        served.send(packet(3, digest("p38rkn")))
        check(served.reply() == (3, 0), "the client that waited logs in")
        served.close()
        time.sleep(1.5)
    relaying.join()
    check(len(waits) >= 3 and all(w < 8 for w in waits),
          f"while the relay runs, a client from another address is served within seconds each time ({waits} s)")
    check(relay_hellos["confirmed"] >= 2 and relay_hellos["busy"] > 0,
          f"the relay kept taking the place when it could ({relay_hellos})")
    time.sleep(0.3)

    # Before the login only frames of hello's and login's size are taken: a peer cannot make the
    # server hold a megabyte for a list it declares.
    big = list_packet(258, 4002, 262)[:2000]
    early = [connect() for _ in range(8)]
    for e in early:
        e.send(big)
    check(all(e.closed(2) for e in early), "a large frame before the hello drops the peer at once")
    confirmed = connect("127.0.0.7")
    check(hello(confirmed) == (1, 0), "a client is confirmed")
    confirmed.send(big)
    check(confirmed.closed(2), "a large frame before the login drops it at once")
    check(count_logged(tool, "Invalid data from client", 9) >= 9, "as invalid data")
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
    probe = connect("127.0.0.6")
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


def late_login_server(tool):
    """A login that waits its turn is answered, though the wait takes it past the time allowed
    after the hello."""
    c = Client(tool.port)
    check(hello(c) == (1, 0), "a client is confirmed")
    confirmed = time.monotonic()
    c.send(packet(3, b"\x44" * 20))
    check(c.reply() == (3, 4), "its wrong digest is answered at once; the next login waits 3 s")
    c.send(packet(3, digest("p38rkn")))
    answer = c.reply(8)
    waited = time.monotonic() - confirmed
    check(answer == (3, 0) and waited > 2.0,
          f"the right digest is answered after its turn, past the 1.5 s limit ({answer}, {waited:.1f} s after the hello)")
    c.send(packet(513))
    check(c.reply() == (513, 0), "and the client stays logged in")
    stop(tool)


def login_order_server(tool):
    """A client's first login reply reaches it ahead of the broadcasts queued while that login was
    being answered: the logged-in event is held after the move to logged in, and the broadcasts
    are queued meanwhile."""
    port = tool.port
    c = Client(port)
    check(hello(c) == (1, 0), "a client is confirmed")

    def login_held_with_broadcast(count, elements):
        tool.send("hold")
        check(tool.wait("HOLDING") is not None, "the logged-in event is to be held")
        c.send(packet(3, digest("p38rkn")))
        check(tool.wait("LOGGEDIN") is not None, "the logged-in event fires")
        tool.send(f"broadcast {count} {elements}")
        line = tool.wait("BROADCAST")
        row = clients(tool).get("'127.0.0.1'")
        check(line == f"BROADCAST {count}" and row == (2, count, 0),
              "while the event is held the client is logged in and takes the broadcasts into its "
              f"queue ({line}, {row})")
        tool.send("release")

    login_held_with_broadcast(2, 3)
    got = read_stream(c, 3)
    check(got == [("R", 3, 0), ("M", 1, 3), ("M", 2, 3)],
          f"the client reads its login's reply first, then the broadcasts in order ({got})")
    # A login repeated by a logged-in client is answered like any other request: the message
    # queued for it before that reply goes first.
    login_held_with_broadcast(1, 2)
    got = read_stream(c, 2)
    check(got == [("M", 3, 2), ("R", 3, 0)],
          f"a repeated login's reply does not overtake the broadcast queued before it ({got})")
    c.send(packet(513))
    check(c.reply() == (513, 0), "and the client stays logged in")
    c.close()
    silent_clients(tool)
    stop(tool)


def silent_clients(tool):
    """Dropping the silent clients: a logged-in client that sends no keep-alive for longer than
    the limit is dropped, whatever else it sends; one that keeps sending keep-alives stays."""
    port = tool.port
    end = time.monotonic() + 5
    while clients(tool) and time.monotonic() < end:
        time.sleep(0.05)
    check(clients(tool) == {}, "the server starts with no client")
    left = {name: count_logged(tool, f"Client {name} disconnected.")
            for name in ("'127.0.0.1'", "'127.0.0.9'")}
    quiet = Client(port)
    check(hello(quiet) == (1, 0), "a client is confirmed")
    quiet.send(packet(3, digest("p38rkn")))
    check(quiet.reply() == (3, 0), "and logs in")
    quiet.send(packet(513))
    check(quiet.reply() == (513, 0), "its keep-alive is answered")
    talker = Client(port, source="127.0.0.9")
    check(wait_client(tool, "'127.0.0.9'"), "a second peer is connected")
    talker_connected = time.monotonic()
    tool.send("promote")
    check(tool.wait("PROMOTED") == "PROMOTED 1", "and is made a logged-in client")
    # Past the limit from the talker's connection (and the quiet client's keep-alive, earlier):
    # the quiet client sends only configuration commands, the talker keep-alives.
    config = packet(5, struct.pack("<H", 5000) + b"\0" * 20 + bytes([1, 8]) + b"Q" * 40)
    answers = set()
    while time.monotonic() - talker_connected < SILENCE_MS / 1000 + 0.5:
        quiet.send(config)
        quiet.send(list_packet(258, 1, 262, b"q"))
        answers.add(("quiet", quiet.reply()))
        talker.send(packet(513))
        answers.add(("talker", talker.reply()))
        time.sleep(0.2)
    check(answers == {("quiet", (258, 0)), ("talker", (513, 0))},
          f"both are served meanwhile ({sorted(answers, key=str)})")
    tool.send("dropsilent")
    check(tool.wait("DROPPEDSILENT") is not None, "the silent clients are dropped")
    check(quiet.closed(), "the client without a keep-alive past the limit is closed without a word, "
          "though it sent configuration commands")
    gone = "Client '127.0.0.1' disconnected."
    check(count_logged(tool, gone, left["'127.0.0.1'"] + 1) == left["'127.0.0.1'"] + 1,
          "its leaving is logged once")
    rows = clients(tool)
    check(rows == {"'127.0.0.9'": (2, 0, 0)},
          "the client that kept sending keep-alives stays logged in, connected longer than the "
          f"limit ({rows})")
    talker.send(packet(513))
    check(talker.reply() == (513, 0), "and is served")
    # Waiting past the limit is what is tested here.
    time.sleep(SILENCE_MS / 1000 + 0.5)
    tool.send("dropsilent")
    check(tool.wait("DROPPEDSILENT") is not None, "the silent clients are dropped again")
    check(talker.closed(), "once it is silent past the limit, it is closed too")
    gone = "Client '127.0.0.9' disconnected."
    check(count_logged(tool, gone, left["'127.0.0.9'"] + 1) == left["'127.0.0.9'"] + 1,
          "its leaving is logged once")
    check(clients(tool) == {}, "no client is left")
    talker.close()
    quiet.close()


if __name__ == "__main__":
    main()
