# The window's road, watched from outside: copies the card into the watched folder at once, then
# follows the ledger until every photo has its row (or nothing moved for two minutes), clicking a
# tab of the window while the photos are announced and timing how long the window takes to show
# the click. Also the CPU time of the program's main thread and of its web process per photo.
#
#   road.py CARD SHOOT LEDGER COUNT PROGRAM_PID OUT_JSON [CLICKS]
# CLICKS: "x1,y1;x2,y2;ax,ay,aw,ah": two tabs to click in turn and the screen area that shows
# which one is chosen; without it no click is timed.
import json
import os
import shutil
import sys
import threading
import time

card, shoot, ledger, count, program, out = sys.argv[1:7]
count = int(count)
program = int(program)
clicks = sys.argv[7] if len(sys.argv) > 7 else ""
ticks = os.sysconf("SC_CLK_TCK")


def cpu_seconds(stat_path):
    try:
        fields = open(stat_path).read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / ticks
    except OSError:
        return 0.0


def web_process():
    """The program's web process (WebKitWebProcess among its children), or None."""
    try:
        children = open(f"/proc/{program}/task/{program}/children").read().split()
    except OSError:
        return None
    for child in children:
        try:
            if "WebKitWebProcess" in open(f"/proc/{child}/cmdline").read():
                return int(child)
        except OSError:
            pass
    return None


def cpu():
    web = web_process()
    return {
        "main": cpu_seconds(f"/proc/{program}/task/{program}/stat"),
        "program": cpu_seconds(f"/proc/{program}/stat"),
        "web": cpu_seconds(f"/proc/{web}/stat") if web else 0.0,
    }


def recorded():
    try:
        return len(json.load(open(ledger)))
    except (OSError, ValueError):
        return None


answers = []


def probe(stop):
    """Clicks the two tabs in turn, every 400 ms, until `stop` is set; each answer in ms."""
    from xprobe import Screen
    screen = Screen()
    (a, b, area) = clicks.split(";")
    # The first tab is the one shown: the first click goes to the other, or nothing would change.
    tabs = [tuple(int(v) for v in b.split(",")), tuple(int(v) for v in a.split(","))]
    area = tuple(int(v) for v in area.split(","))
    turn = 0
    while not stop.is_set():
        ms = screen.answer_ms(*tabs[turn % 2], area)
        answers.append(ms)
        turn += 1
        time.sleep(0.4)
    if turn % 2 == 1:
        screen.answer_ms(*tabs[1], area)  # back to the first tab, the one the road is shown on


calibration = None
if clicks:
    from xprobe import Screen
    s = Screen()
    (a, b, area) = clicks.split(";")
    area_box = tuple(int(v) for v in area.split(","))
    quiet = [s.answer_ms(*(int(v) for v in t.split(",")), area_box) for t in (b, a)]
    calibration = quiet

names = sorted(os.listdir(card))
cpu_start = cpu()
start_wall = time.time()
start = time.monotonic()
for name in names:
    shutil.copyfile(os.path.join(card, name), os.path.join(shoot, name))
copied = time.monotonic()
stop = threading.Event()
prober = None
if clicks:
    prober = threading.Thread(target=probe, args=(stop,))
    prober.start()

derivatives = os.path.join(shoot, "Kestrune-compressed")
first_work = None
series = []  # (seconds since start, rows)
seen = 0
last_change = time.monotonic()
gone = False
while True:
    now = time.monotonic()
    if not os.path.exists(f"/proc/{program}"):
        gone = True
        break
    if first_work is None and os.path.isdir(derivatives) and os.listdir(derivatives):
        first_work = now - start
    rows = recorded()
    if rows is not None and rows != seen:
        seen = rows
        last_change = now
        series.append((now - start, rows))
        print(f"\r   {rows} of {count} recorded", end="", flush=True)
        # The click probe covers the announcements and the first stretch of the road.
        if prober and rows >= min(count, 200):
            stop.set()
    if seen >= count:
        break
    if now - last_change >= 120:
        print("\n   nothing moved for 120 s", end="")
        break
    time.sleep(0.1)
print()
stop.set()
if prober:
    prober.join()
cpu_end = cpu()

fifths = []
if series and seen >= count:
    marks = [0.0]
    for k in range(1, 6):
        target = count * k / 5
        marks.append(next(t for t, n in series if n >= target))
    base = first_work or 0.0
    marks[0] = base
    for k in range(5):
        span = marks[k + 1] - marks[k]
        fifths.append(round((count / 5) / span, 2) if span > 0 else None)

json.dump({
    "rows": seen,
    "gone": gone,
    "copy_s": copied - start,
    "first_work_s": first_work,
    "last_row_s": series[-1][0] if series else None,
    "fifths": fifths,
    "clicks": [round(a, 1) if a is not None else None for a in answers],
    "quiet_clicks": calibration,
    "cpu": {k: cpu_end[k] - cpu_start[k] for k in cpu_end},
    "wall_ms": [start_wall * 1000, start_wall * 1000 + (series[-1][0] if series else 0) * 1000],
}, open(out, "w"))
