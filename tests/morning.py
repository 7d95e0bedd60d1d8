#!/usr/bin/env python3
"""A registration morning across application servers, over SSH and the web page.

Run by scripts/test (and scripts/bench school) on the students' host of
scripts/school.sh. Each student is an OpenSSH client in a terminal of the
server's (ssh -tt), signed in on one of the servers in turn, or the web
page's terminal (wetty's socket, as the page's script opens it, through
nginx), selecting courses from a list of its own until it holds its share
or none is left, each screen's outcome read from what the server sends. A
select met by a lost database is tried again once the student has read the
notice.

  morning.py write FOLDER STUDENTS COURSES SEATS
      the data to import: class.txt, user.txt (accounts 300000.., password
      "pw" and the number), an empty choise.txt and seats.txt
  morning.py run SERVERS STUDENTS COURSES PER_STUDENT [--page N URL CAFILE SOURCES]
          [--kill-at FRACTION --kill CMD]
      SERVERS is "ADDRESS ACCOUNT KNOWN_HOSTS,..."; the crowd is spread
      over them. With --page, N students more (the accounts after the
      others') come through the web page at URL (its certificate CAFILE),
      from the addresses SOURCES ("A,B,...") in turn, as browsers from
      several machines. With --kill, CMD runs once FRACTION of the selections the
      crowd wants are done. Prints a JSON line of what each student was
      shown, the time of the kill and of the first select sent after it
      that was saved.
  morning.py check RESULT SELECTIONS SEATS
      RESULT what run printed, SELECTIONS the database's "account|course"
      lines after the morning: prints the figures, and fails unless every
      selection shown as done is stored once, no course holds more than
      SEATS, and every session went on to its end.
"""
import asyncio
import base64
import json
import os
import random
import ssl
import sys
import time
import urllib.parse

FIRST = 300000
# What the screens say, as the server sends it in UTF-8.
BANNER_END = "系统制作人".encode()
SIGNED_IN = "登录成功".encode()
WINDOW = "Press any key to go on".encode()  # the window too small, said before the banner
PROMPT = "请输入您要选修的课程的编号".encode()
# The lists read again as the select screen opens, and not read.
UNREAD = ["课程文件无法读取".encode(), "选课文件无法读取".encode()]
OUTCOMES = {
    "done": "选修成功".encode(),
    "not saved": "选课未能保存".encode(),
    "unreadable": "课程文件无法读取".encode(),
    "full": "该课程名额已满".encode(),
    "had": "这门课程您已选修".encode(),
}
WAIT = 120  # seconds for any one screen; a failover takes less
# How long a student reads between two selects, and how long the crowd
# takes to arrive, in seconds (the benchmark's rush sets both to 0).
THINK = [float(x) for x in os.environ.get("MORNING_THINK", "0.5 2.5").split()]
ARRIVAL = float(os.environ.get("MORNING_ARRIVAL", "20"))


def write(folder, students, courses, seats):
    cls = b""
    for n in range(1, courses + 1):
        cls += f"{n}\n课程{n}\n选修课\n32\n24\n8\n2\n2027.09\n".encode("gbk")
    users = b""
    for k in range(students):
        users += f"{FIRST + k}\npw{FIRST + k}\n学生{k}\n".encode("gbk")
    with open(os.path.join(folder, "class.txt"), "wb") as f:
        f.write(cls)
    with open(os.path.join(folder, "user.txt"), "wb") as f:
        f.write(users)
    open(os.path.join(folder, "choise.txt"), "wb").close()
    with open(os.path.join(folder, "seats.txt"), "w") as f:
        f.write("".join(f"{n}\n{seats}\n" for n in range(1, courses + 1)))


class Session:
    """A terminal: what it has shown, keys typed into it."""

    def __init__(self):
        self.seen, self.mark = b"", 0
        self.ended = asyncio.Event()

    async def expect(self, *patterns):
        """The first pattern seen after the mark (the mark moves past it), or None."""
        give_up = time.monotonic() + WAIT
        while time.monotonic() < give_up:
            found = [(self.seen.find(p, self.mark), i) for i, p in enumerate(patterns)]
            found = [(at, i) for at, i in found if at >= 0]
            if found:
                at, i = min(found)
                self.mark = at + len(patterns[i])
                return i
            if self.ended.is_set():
                return None
            await asyncio.sleep(0.05)
        return None


class SshSession(Session):
    """An OpenSSH client's terminal."""

    def __init__(self, proc):
        super().__init__()
        self.proc = proc
        asyncio.ensure_future(self.read())

    async def read(self):
        while True:
            chunk = await self.proc.stdout.read(65536)
            if not chunk:
                break
            self.seen += chunk
        self.ended.set()

    def send(self, keys):
        self.proc.stdin.write(keys.encode())

    async def finish(self):
        """How the session ended once the program was left."""
        await asyncio.wait_for(self.proc.wait(), WAIT)
        return "went on" if self.proc.returncode == 0 else f"status {self.proc.returncode}"

    async def close(self):
        if self.proc.returncode is None:
            self.proc.kill()
            await self.proc.wait()


class PageSession(Session):
    """The web page's terminal: wetty's socket.io socket, opened as the page's
    script opens it (engine.io's handshake by polling, polling on while the
    websocket on the same session is probed, then the upgrade, so every
    request must reach one server), wetty's events on it: "data" the
    terminal's output, "input" keys, "commit" what was read (its flow
    control), "logout" the end."""

    def __init__(self, url, cafile, source):
        super().__init__()
        self.writer, self.logged_out, self.stage = None, False, "connecting"
        self.task = asyncio.ensure_future(self.read(url, cafile, source))

    async def read(self, url, cafile, source):
        try:
            await self.talk(urllib.parse.urlsplit(url), ssl.create_default_context(cafile=cafile), source)
        except Exception as e:  # whatever went wrong, in what the student saw
            self.seen += f"\n[the page: {e!r}]".encode()
        finally:
            if self.writer:
                self.writer.close()
            self.ended.set()

    async def request(self, url, context, source, query, headers="", body=None):
        reader, writer = await asyncio.open_connection(url.hostname, url.port or 443, ssl=context, local_addr=(source, 0))
        method = "GET" if body is None else "POST"
        if body is not None:
            headers += f"Content-Type: text/plain;charset=UTF-8\r\nContent-Length: {len(body)}\r\n"
        writer.write(f"{method} {url.path}/socket.io/?EIO=4&{query} HTTP/1.1\r\nHost: {url.netloc}\r\n"
                     f"Referer: {url.geturl()}\r\n{headers}\r\n{body or ''}".encode())
        head = await reader.readuntil(b"\r\n\r\n")
        if not head.startswith(b"HTTP/1.1 10" if headers.startswith("Upgrade") else b"HTTP/1.1 200"):
            raise ValueError(head.split(b"\r\n")[0].decode())
        return reader, writer, head

    async def polled(self, url, context, source, query, body=None):
        """A polling request's answer, its connection closed."""
        reader, writer, _ = await self.request(url, context, source, query, "Connection: close\r\n", body)
        try:
            return (await reader.read()).decode()
        finally:
            writer.close()

    async def poll(self, url, context, source, sid, probed):
        """Polling until the probe is answered, the heartbeat answered meanwhile
        (wetty's server closes a session that misses it, upgraded or not); the
        poll in flight then ends with the server's noop."""
        while not probed.is_set():
            for packet in (await self.polled(url, context, source, f"transport=polling&sid={sid}")).split("\x1e"):
                if packet == "2":  # engine.io's ping
                    await self.polled(url, context, source, f"transport=polling&sid={sid}", "3")
                elif packet.startswith("1"):
                    raise ValueError("closed while polling")

    async def talk(self, url, context, source):
        body = await self.polled(url, context, source, "transport=polling")
        self.stage = "handshake"
        sid = json.loads(body[body.index("{"):body.rindex("}") + 1])["sid"]
        probed = asyncio.Event()
        polling = asyncio.ensure_future(self.poll(url, context, source, sid, probed))
        try:
            self.stage = "upgrade"
            key = base64.b64encode(os.urandom(16)).decode()
            reader, self.writer, _ = await self.request(
                url, context, source, f"transport=websocket&sid={sid}",
                f"Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n")
            self.frame("2probe")
            if await self.message(reader) != "3probe":
                raise ValueError("no upgrade")
            probed.set()
            await polling
        finally:
            polling.cancel()
        self.stage = "upgraded"
        self.frame("5")  # upgraded
        self.frame("40")  # socket.io's connection
        while (message := await self.message(reader)) is not None:
            if message == "2":  # engine.io's ping
                self.frame("3")
            elif message.startswith("44"):
                raise ValueError(f"refused: {message}")
            elif message.startswith("42"):
                event, *args = json.loads(message[2:])
                self.stage = event
                if event == "login":  # the terminal started: the window's size, as the page fits it
                    self.emit("resize", {"cols": 100, "rows": 32})
                elif event == "data":
                    self.seen += args[0].encode()
                    self.emit("commit", len(args[0]))
                elif event == "logout":
                    self.logged_out = True
                    return

    def frame(self, text, opcode=1):
        data, mask = text.encode(), os.urandom(4)
        n = len(data)
        head = bytes([0x80 | opcode]) + (bytes([0x80 | n]) if n < 126 else bytes([0x80 | 126]) + n.to_bytes(2, "big"))
        self.writer.write(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data)))

    def emit(self, event, data):
        self.frame("42" + json.dumps([event, data]))

    async def message(self, reader):
        """The next text message, None once the socket is closed."""
        text = b""
        while True:
            first, second = await reader.readexactly(2)
            n = second & 0x7F
            if n >= 126:
                n = int.from_bytes(await reader.readexactly(2 if n == 126 else 8), "big")
            payload = await reader.readexactly(n)
            opcode = first & 0x0F
            if opcode == 8:
                return None
            if opcode == 9:
                self.frame(payload.decode(), 10)
                continue
            if opcode in (0, 1):
                text += payload
                if first & 0x80:
                    return text.decode()

    def send(self, keys):
        if self.writer:
            self.emit("input", keys)

    async def finish(self):
        await asyncio.wait_for(self.ended.wait(), WAIT)
        return "went on" if self.logged_out else "no logout"

    async def close(self):
        self.task.cancel()
        await asyncio.gather(self.task, return_exceptions=True)


class Morning:
    def __init__(self, wanted, kill_at, kill):
        self.wanted, self.kill_at, self.kill = wanted, kill_at, kill
        self.done = 0
        self.arrived = 0  # students signed in, or whose start failed
        self.students = 0
        self.all_in = asyncio.Event()
        self.killed_at = None
        self.first_after = None
        self.killing = False
        self.first_sent = self.last_save = None  # the selecting, from the first select sent to the last saved

    async def saved(self, sent_at):
        self.done += 1
        self.last_save = time.monotonic()
        if self.first_sent is None or sent_at < self.first_sent:
            self.first_sent = sent_at
        if self.killed_at is not None and sent_at > self.killed_at and self.first_after is None:
            self.first_after = time.monotonic()
        # Mid-morning: everyone in, and the share of the selections done.
        if self.kill and not self.killing and self.arrived == self.students and self.done >= self.kill_at * self.wanted:
            self.killing = True
            killer = await asyncio.create_subprocess_shell(self.kill)
            await killer.wait()
            self.killed_at = time.monotonic()


async def student(k, server, per, courses, morning, start_gate):
    me = {"student": FIRST + k, "done": [], "had": [], "told": 0, "full": 0, "end": ""}
    await asyncio.sleep(start_gate)
    if server[0] == "page":
        _, url, cafile, source = server
        me["server"] = f"the page from {source}"
        s = PageSession(url, cafile, source)
    else:
        address, account, known_hosts = server
        me["server"] = address
        s = SshSession(await asyncio.create_subprocess_exec(
            "ssh", "-F", "/dev/null", "-o", f"UserKnownHostsFile={known_hosts}", "-o", "GlobalKnownHostsFile=/dev/null",
            "-o", "StrictHostKeyChecking=yes", "-o", "BatchMode=yes", "-o", "SendEnv=LANG", "-o", "LogLevel=ERROR",
            "-o", "ConnectTimeout=60", "-tt", f"{account}@{address}",
            stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.STDOUT,
            env={"PATH": os.environ["PATH"], "LANG": "C.UTF-8", "TERM": "xterm"}))
    try:
        opened = await s.expect(BANNER_END, WINDOW)
        if opened == 1:  # the page's window fitted only after the program looked
            s.send(" ")
            opened = await s.expect(BANNER_END)
        signed_in = opened == 0
        if signed_in:
            s.send("x11")
            s.send(f"{FIRST + k}\rpw{FIRST + k}\r")
            signed_in = await s.expect(SIGNED_IN) is not None
        morning.arrived += 1
        if morning.arrived == morning.students:
            morning.all_in.set()
        if not signed_in:
            me["end"] = "not signed in"
            return me
        s.send("x4")
        if ARRIVAL == 0:  # the rush: every student in before the first select
            await morning.all_in.wait()
        rng = random.Random(k)
        order = list(courses)
        rng.shuffle(order)
        names = list(OUTCOMES)
        while order and len(me["done"]) + len(me["had"]) < per:
            await asyncio.sleep(rng.uniform(*THINK))  # reading the table
            course = order[0]
            s.send("3")
            opened = await s.expect(PROMPT, *UNREAD)
            if opened is None:
                me["end"] = "no prompt"
                return me
            if opened > 0:
                me["told"] += 1
                s.send("x")
                continue
            sent_at = time.monotonic()
            s.send(f"{course}\r")
            i = await s.expect(*OUTCOMES.values())
            if i is None:
                me["end"] = "no answer"
                return me
            outcome = names[i]
            s.send("x")
            if outcome == "done":
                me["done"].append(course)
                await morning.saved(sent_at)
            elif outcome == "had":  # saved by a try the screen had said was not
                me["had"].append(course)
            elif outcome == "full":
                me["full"] += 1
            else:
                me["told"] += 1
                continue  # the same course again
            order.pop(0)
        s.send("55")
        me["end"] = await s.finish()
        return me
    finally:
        if me["end"] != "went on":
            me["screen"] = getattr(s, "stage", "") + " " + s.seen[-600:].decode("utf-8", "replace")
        await s.close()


async def run(servers, students, courses, per, page, kill_at, kill):
    servers = [tuple(s.split()) for s in servers.split(",")]
    courses = list(range(1, courses + 1))
    # Students arrive as the clock strikes, spread over the arrival, those
    # through the page among the others.
    crowd = [(servers[k % len(servers)], ARRIVAL * k / students) for k in range(students)]
    if page:
        n, url, cafile, sources = int(page[0]), page[1], page[2], page[3].split(",")
        crowd += [(("page", url, cafile, sources[k % len(sources)]), ARRIVAL * k / n) for k in range(n)]
    morning = Morning(len(crowd) * per, kill_at, kill)
    morning.students = len(crowd)
    tasks = [student(k, server, per, courses, morning, gate) for k, (server, gate) in enumerate(crowd)]
    began = time.monotonic()
    shown = await asyncio.gather(*tasks)
    took = time.monotonic() - began
    result = {"students": shown, "seconds": took,
              "selecting": None if morning.first_sent is None else morning.last_save - morning.first_sent,
              "kill_to_first_save": None if morning.killed_at is None or morning.first_after is None
              else morning.first_after - morning.killed_at,
              "killed": morning.killed_at is not None}
    print(json.dumps(result))


def check(result_file, selections_file, seats):
    with open(result_file) as f:
        result = json.load(f)
    stored = {}
    with open(selections_file) as f:
        for line in f:
            if line.strip():
                who, course = line.strip().split("|")
                stored[(int(who), int(course))] = stored.get((int(who), int(course)), 0) + 1
    shown = [(s["student"], c) for s in result["students"] for c in s["done"]]
    lost = [p for p in shown if stored.get(p, 0) != 1]
    per_course = {}
    for (_, course), n in stored.items():
        per_course[course] = per_course.get(course, 0) + n
    oversold = sum(max(0, n - seats) for n in per_course.values())
    ended = {}
    for s in result["students"]:
        ended[s["end"]] = ended.get(s["end"], 0) + 1
    told = sum(s["told"] for s in result["students"])
    had = sum(len(s["had"]) for s in result["students"])
    print(f"{len(result['students'])} students, {len(shown)} selections shown as done, {len(stored)} stored "
          f"({had} of them saved by a try the screen had called not saved, and found so on the next), "
          f"{told} notices of a select not saved or the lists not read, in {result['seconds']:.0f} s")
    print(f"selections lost that were shown as done: {len(lost)}")
    print(f"seats oversold: {oversold}")
    print("sessions: " + ", ".join(f"{n} {why}" for why, n in sorted(ended.items())))
    page = [s for s in result["students"] if s["server"].startswith("the page")]
    page_done = sum(len(s["done"]) for s in page)
    if page:
        print(f"through the web page: {len(page)} students, {page_done} selections shown as done")
    if result["killed"]:
        first = result["kill_to_first_save"]
        print("from the kill to the first save on the new primary: " +
              ("none saved" if first is None else f"{first:.1f} s"))
    ok = not lost and not oversold and set(ended) == {"went on"} and (not result["killed"] or result["kill_to_first_save"]) \
        and (not page or page_done)
    if lost:
        print(f"lost: {lost[:10]}")
    # What the first few sessions that did not go on were showing last.
    for s in [s for s in result["students"] if s["end"] != "went on"][:3]:
        print(f"student {s['student']} on {s['server']}, {s['end']}, the screen's last bytes: {s.get('screen', '')!r}")
    return 0 if ok else 1


def main():
    if sys.argv[1] == "write":
        write(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]))
        return 0
    if sys.argv[1] == "check":
        return check(sys.argv[2], sys.argv[3], int(sys.argv[4]))
    kill_at, kill, page = 0.0, None, None
    if "--kill" in sys.argv:
        kill_at = float(sys.argv[sys.argv.index("--kill-at") + 1])
        kill = sys.argv[sys.argv.index("--kill") + 1]
    if "--page" in sys.argv:
        at = sys.argv.index("--page")
        page = sys.argv[at + 1:at + 5]
    asyncio.run(run(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), page, kill_at, kill))
    return 0


if __name__ == "__main__":
    sys.exit(main())
