#!/usr/bin/env python3
"""A registration morning across application servers, over SSH.

Run by scripts/test (and scripts/bench school) on the students' host of
scripts/school.sh. Each student is an OpenSSH client in a terminal of the
server's (ssh -tt), signed in on one of the servers in turn, selecting
courses from a list of its own until it holds its share or none is left,
each screen's outcome read from what the server sends. A select met by a
lost database is tried again once the student has read the notice.

  morning.py write FOLDER STUDENTS COURSES SEATS
      the data to import: class.txt, user.txt (accounts 300000.., password
      "pw" and the number), an empty choise.txt and seats.txt
  morning.py run SERVERS STUDENTS COURSES PER_STUDENT [--kill-at FRACTION --kill CMD]
      SERVERS is "ADDRESS ACCOUNT KNOWN_HOSTS,..."; the crowd is spread
      over them. With --kill, CMD runs once FRACTION of the selections the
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
import json
import os
import random
import sys
import time

FIRST = 300000
# What the screens say, as the server sends it in UTF-8.
BANNER_END = "系统制作人".encode()
SIGNED_IN = "登录成功".encode()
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
    def __init__(self, proc):
        self.proc, self.seen, self.mark = proc, b"", 0
        self.ended = asyncio.Event()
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
    address, account, known_hosts = server
    me = {"student": FIRST + k, "server": address, "done": [], "had": [], "told": 0, "full": 0, "end": ""}
    await asyncio.sleep(start_gate)
    proc = await asyncio.create_subprocess_exec(
        "ssh", "-F", "/dev/null", "-o", f"UserKnownHostsFile={known_hosts}", "-o", "GlobalKnownHostsFile=/dev/null",
        "-o", "StrictHostKeyChecking=yes", "-o", "BatchMode=yes", "-o", "SendEnv=LANG", "-o", "LogLevel=ERROR",
        "-o", "ConnectTimeout=60", "-tt", f"{account}@{address}",
        stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.STDOUT,
        env={"PATH": os.environ["PATH"], "LANG": "C.UTF-8", "TERM": "xterm"})
    s = Session(proc)
    try:
        signed_in = await s.expect(BANNER_END) is not None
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
        await asyncio.wait_for(proc.wait(), WAIT)
        me["end"] = "went on" if proc.returncode == 0 else f"status {proc.returncode}"
        return me
    finally:
        if me["end"] != "went on":
            me["screen"] = s.seen[-600:].decode("utf-8", "replace")
        if proc.returncode is None:
            proc.kill()
            await proc.wait()


async def run(servers, students, courses, per, kill_at, kill):
    servers = [tuple(s.split()) for s in servers.split(",")]
    courses = list(range(1, courses + 1))
    morning = Morning(students * per, kill_at, kill)
    morning.students = students
    # Students arrive as the clock strikes, spread over the arrival.
    tasks = [student(k, servers[k % len(servers)], per, courses, morning, ARRIVAL * k / students) for k in range(students)]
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
    if result["killed"]:
        first = result["kill_to_first_save"]
        print("from the kill to the first save on the new primary: " +
              ("none saved" if first is None else f"{first:.1f} s"))
    ok = not lost and not oversold and set(ended) == {"went on"} and (not result["killed"] or result["kill_to_first_save"])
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
    kill_at, kill = 0.0, None
    if "--kill" in sys.argv:
        kill_at = float(sys.argv[sys.argv.index("--kill-at") + 1])
        kill = sys.argv[sys.argv.index("--kill") + 1]
    asyncio.run(run(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), kill_at, kill))
    return 0


if __name__ == "__main__":
    sys.exit(main())
