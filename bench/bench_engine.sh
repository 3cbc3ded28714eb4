#!/usr/bin/env bash
# Benchmark, not a test: how the engine fares beside connections that send nothing or stop
# half-way. Prints the engine's CPU use (utime + stime from /proc/PID/stat, % of one core) while
# N connections to its control port stay idle, with the time a tool's attach then waits for its
# answer; and how long a join (a framework Event) and a tool's attach wait while another
# connection has sent 20 bytes of a header and stopped, or sends one byte a second. A stand-in
# framework (a small Python driver) starts the engine, opens the session and plays the tools.
# Goals: CPU near zero whatever the idle connections; attach and join answered at once.
#
# Usage: bench/bench_engine.sh [BUILD_DIR | ENGINE_BINARY]   (default: build; needs root)
#   MEASURE_SECONDS=N   length of each CPU window (default 10); CPU time is counted in the
#                       kernel's clock ticks (usually 10 ms)
#   STALL_SECONDS=N     how long a stalled sender holds on before it gives up (default 10)
# An idle connection that the engine closes is opened again at once, so N stay open throughout.
# Everything the script starts ends with it.
set -euo pipefail

if [ "${1:-}" != "--inside" ]; then
  cd "$(dirname "$0")/.."
  bash scripts/setup.sh >/dev/null
  target=${1:-build}
  if [ -f "$target" ] && [ -x "$target" ]; then
    engine=$(realpath "$target")
  else
    build=$(realpath -m "$target")
    cmake -S . -B "$build" >/dev/null
    cmake --build "$build" -j"$(nproc)" --target engine >/dev/null
    engine=$build/engine/engine
  fi
  # Port 5000 in a network namespace of its own; the engine and all it starts end with the script.
  exec unshare --net --pid --kill-child --mount-proc "$0" --inside "$engine"
fi

ip link set lo up
exec python3 - "$2" <<'PYTHON'
import os, select, socket, struct, subprocess, sys, tempfile, time

ENGINE = sys.argv[1]
WINDOW = float(os.environ.get("MEASURE_SECONDS", "10"))
HOLD = float(os.environ.get("STALL_SECONDS", "10"))
TICK = os.sysconf("SC_CLK_TCK")
TAG_ATTACH, TAG_ADD, TAG_LOCAL = 63, 17, 19


def header(tag, length):
    return bytes([tag]) + bytes(51) + struct.pack(">i", length)


def attach_message():
    return header(TAG_ATTACH, 2) + struct.pack(">H", 12567)


def recv_exact(s, n, deadline):
    data = b""
    while len(data) < n:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([s], [], [], left)[0]:
            return None
        chunk = s.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


class Tool:
    """A tool on the control port, connecting without waiting (a full listen queue holds the
    connection back); its attach goes out once connected, its messages are read as they come."""

    def __init__(self, attach=True):
        self.sock = socket.socket()
        self.sock.setblocking(False)
        self.sock.connect_ex(("127.0.0.1", 5000))
        self.out = attach_message() if attach else b""
        self.buf = b""
        self.tags = []

    def send(self, data):
        self.out += data
        self.poll()

    def poll(self):
        """Moves what it can; False once the connection has ended or failed."""
        try:
            if self.out and select.select([], [self.sock], [], 0)[1]:
                if self.sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR):
                    return False
                self.out = self.out[self.sock.send(self.out):]
            while select.select([self.sock], [], [], 0)[0]:
                chunk = self.sock.recv(65536)
                if not chunk:
                    return False
                self.buf += chunk
        except BlockingIOError:
            pass
        except OSError:
            return False
        while len(self.buf) >= 56:
            length = max(0, struct.unpack(">i", self.buf[52:56])[0])
            if len(self.buf) < 56 + length:
                break
            self.tags.append(self.buf[0])
            self.buf = self.buf[56 + length:]
        return True

    def close(self):
        self.sock.close()


class Engine:
    """The engine started as the framework starts it, with the session opened."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.inst = tempfile.mkdtemp()
        self.err = open(os.path.join(self.inst, "stderr"), "wb")
        port = self.listener.getsockname()[1]
        self.proc = subprocess.Popen([ENGINE, "1", "2", "3", str(port)],
                                     env={"ZEF_PATH": self.inst}, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=self.err)
        self.listener.settimeout(10)
        self.channel, _ = self.listener.accept()
        if recv_exact(self.channel, 12, time.monotonic() + 10) is None:
            sys.exit("bench_engine: no registration from the engine")
        self.event(1, bytes([0x3C, 1]) + socket.inet_aton("10.0.0.1"))

    def event(self, type, data):
        self.channel.sendall(struct.pack(">ii", type, len(data)) + data)

    def join(self, address):
        self.event(1, bytes([0x3D]) + socket.inet_aton(address))

    def cpu(self):
        with open("/proc/%d/stat" % self.proc.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / TICK

    def stop(self):
        try:
            self.event(1, bytes([0x3E]))
            self.proc.wait(timeout=15)
        except (OSError, subprocess.TimeoutExpired):
            self.proc.kill()
            self.proc.wait()
        self.channel.close()
        self.listener.close()


def answered(tool, tag, deadline):
    """Seconds until tool has received a message with tag, or None by deadline."""
    start = time.monotonic()
    while time.monotonic() < deadline:
        if not tool.poll():
            return None
        if tag in tool.tags:
            return time.monotonic() - start
        time.sleep(0.001)
    return None


def show(seconds, limit):
    if seconds is None:
        return "> %.0f s" % limit
    return "%.0f ms" % (seconds * 1000) if seconds < 1 else "%.1f s" % seconds


def idle_connections(n):
    engine = Engine()
    idle = [Tool(attach=False) for _ in range(n)]
    reopened = 0
    before = engine.cpu()
    start = time.monotonic()
    end = start + WINDOW
    tool = None
    waited = None
    while time.monotonic() < end:
        for i, s in enumerate(idle):
            if not s.poll():
                s.close()
                idle[i] = Tool(attach=False)
                reopened += 1
        if tool is None and time.monotonic() >= start + 1:
            tool = Tool()
            asked = time.monotonic()
        if tool is not None and waited is None:
            if not tool.poll():
                break
            if TAG_LOCAL in tool.tags:
                waited = time.monotonic() - asked
        time.sleep(0.002 if waited is None else 0.05)
    used = engine.cpu() - before
    elapsed = time.monotonic() - start
    for s in idle:
        s.close()
    if tool is not None:
        tool.close()
    engine.stop()
    if os.environ.get("SHOW_ENGINE_ERRORS"):
        sys.stdout.write(open(engine.err.name).read())
    print("%5d   %8.1f %%   %8.0f ms   %16s   %8d" % (n, 100 * used / elapsed, 1000 * used,
                                                       show(waited, WINDOW - 1), reopened))


def stalled_sender(kind):
    engine = Engine()
    member = Tool()
    if answered(member, TAG_LOCAL, time.monotonic() + 10) is None:
        sys.exit("bench_engine: the first tool was not answered")
    stall = Tool(attach=False)
    message = attach_message()
    sent = 20 if kind == "half" else 1
    stall.send(message[:sent])
    time.sleep(0.3)  # the connection is under way before the others come
    start = time.monotonic()
    engine.join("10.0.0.2")
    newcomer = Tool()
    join_wait = attach_wait = None
    give_up = start + HOLD
    next_byte = start + 1
    while time.monotonic() < give_up + 5 and (join_wait is None or attach_wait is None):
        now = time.monotonic()
        if stall is not None and now >= give_up:
            stall.close()
            stall = None
        if stall is not None and kind == "slow" and now >= next_byte and sent < len(message):
            stall.send(message[sent:sent + 1])
            sent += 1
            next_byte += 1
        if stall is not None:
            stall.poll()
        member.poll()
        newcomer.poll()
        if join_wait is None and TAG_ADD in member.tags[2:]:
            join_wait = now - start
        if attach_wait is None and newcomer.tags:
            attach_wait = now - start
        time.sleep(0.001)
    if stall is not None:
        stall.close()
    member.close()
    newcomer.close()
    engine.stop()
    what = {"half": "20 header bytes, then silence", "slow": "one byte a second"}[kind]
    print("%-31s   %10s   %12s" % (what, show(join_wait, HOLD + 5), show(attach_wait, HOLD + 5)))


print("engine: %s" % ENGINE)
print()
print("idle connections to port 5000, %.0f s each (a tool attaches after 1 s)" % WINDOW)
print("%5s   %10s   %11s   %16s   %8s" % ("idle", "engine CPU", "CPU time", "attach answered",
                                         "reopened"))
for n in (0, 1, 2, 32):
    idle_connections(n)
print()
print("one connection stalled (its sender gives up after %.0f s)" % HOLD)
print("%-31s   %10s   %12s" % ("stalled connection", "join waits", "attach waits"))
for kind in ("half", "slow"):
    stalled_sender(kind)
PYTHON
