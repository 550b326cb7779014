"""Where the reuse path's click-to-"Tunnel on." goes, from the kernel's process events.

    e2e_trace.py PERF_SCRIPT_TEXT APP_PATH ON_PAGE_MS

PERF_SCRIPT_TEXT is `perf script -F comm,pid,time,event,trace` of a `perf record` of
sched_process_exec, _exit and _fork over the whole bench (bench/e2e_bench.sh makes it);
APP_PATH is the program as it was started; ON_PAGE_MS the bench's median click to
"Tunnel on." on the reuse path (to the frame that draws it, by the page's clock). A
click is the start of the xdotool that presses the button; the program's own
part ends when its state read after wg-quick has ended.
"""
import os
import re
import statistics
import sys

line_re = re.compile(r'^\s*(.+?)\s+(\d+)\s+([\d.]+):\s+sched:(\w+):\s+(.*)$')
app_path = os.path.normpath(sys.argv[2])
on_page = float(sys.argv[3])
events = []
for raw in open(sys.argv[1], errors='replace'):
    m = line_re.match(raw)
    if m: events.append((float(m.group(3)), int(m.group(2)), m.group(4), m.group(5)))
root = None; parent = {}; forker = {}; forked_at = {}; mine = set(); execs = {}; exits = {}; clicks = []; order = []
for t, tg, ev, f in events:
    if ev == 'sched_process_exec':
        fn = re.search(r'filename=(\S+)', f).group(1); pid = int(re.search(r' pid=(\d+)', ' ' + f).group(1))
        if os.path.normpath(fn) == app_path and root is None:
            root = pid
            mine.add(pid)
        if fn.endswith('/xdotool'): clicks.append(t)
        if pid in mine: execs.setdefault(pid, []).append((t, fn)); order.append((t, pid, fn))
    elif ev == 'sched_process_fork':
        c = int(re.search(r'child_pid=(\d+)', f).group(1))
        if tg in mine:
            mine.add(c)
            parent[c] = tg
            forker[c] = int(re.search(r' pid=(\d+)', ' ' + f).group(1))
            forked_at[c] = t
    elif ev == 'sched_process_exit' and 'group_dead=true' in f:
        pid = int(re.search(r' pid=(\d+)', ' ' + f).group(1))
        if pid in mine: exits[pid] = t
def kids(p, name):
    return sorted((execs[c][0][0], c) for c in parent if parent[c] == p and c in execs and execs[c][-1][1].endswith(name))
# Each round runs four shells with wg-quick in them: up (first connect), down (off), up
# (reuse), down (walk away). An up runs wg-quick down first only when a stale interface
# is there, so an up shell has one or two wg-quick children.
shells = []
for t, pid, fn in order:
    if fn == '/bin/sh' and parent.get(pid) == root:
        wq = kids(pid, '/wg-quick')
        if wq: shells.append((t, pid, wq))
if len(shells) % 4:
    sys.exit('expected four wg-quick shells a round, found %d' % len(shells))
ups = [s for i, s in enumerate(shells) if i % 4 in (0, 2)]
rows = []
for i, (t, sh, wq) in enumerate(ups):
    if i % 2 == 0: continue  # the first connect of each round; the reuse one follows
    click = max(c for c in clicks if c < t)
    sh_end = exits[sh]
    # The state read after: an ip process when there is one, else in-process (nothing).
    reads = [(execs[c][0][0], c) for c in parent if parent[c] == root and c in execs and execs[c][0][1].endswith('/ip') and sh_end < execs[c][0][0] < sh_end + 1]
    read_end = exits[min(reads)[1]] if reads else sh_end
    downs = wq[:-1]
    wq = [(0, None)] * (2 - len(wq)) + wq
    # The binding's worker thread is the one that started the shell; its start is the
    # call's arrival.
    arrival = forked_at.get(forker.get(sh), click)
    rows.append(dict(toCall=(arrival - click) * 1000, callToShell=(t - arrival) * 1000,
                     toProcess=(t - click) * 1000,
                     down=(exits[downs[0][1]] - downs[0][0]) * 1000 if downs else 0.0,
                     up=(exits[wq[1][1]] - wq[1][0]) * 1000, shell=(sh_end - t) * 1000,
                     read=(read_end - sh_end) * 1000, native=(read_end - click) * 1000))
    rows[-1]['around'] = rows[-1]['shell'] - rows[-1]['down'] - rows[-1]['up']
if not rows:
    sys.exit('no reuse connect found in the trace')


def med(k):
    return statistics.median(r[k] for r in rows)


for i, r in enumerate(rows):
    print('reuse %d: click to the call %.0f ms, call to our shell %.0f ms, wg-quick down %.0f ms, '
          'wg-quick up %.0f ms, shell %.0f ms, state read after %.0f ms' %
          (i + 1, r['toCall'], r['callToShell'], r['down'], r['up'], r['shell'], r['read']))
up = med('up')
print('reuse path, medians over %d rounds:' % len(rows))
print('  click to "Tunnel on." on the page        %5.0f ms' % on_page)
print('  wg-quick up itself                       %5.0f ms' % up)
print('  ours (the rest)                          %5.0f ms   (goal: under 100)' % (on_page - up))
print('    click to the call\'s arrival           %5.0f ms   (xdotool, X, the page, the window)'
      % med('toCall'))
print('    the call to our shell\'s start         %5.0f ms   (thread, lock, checks, the configuration'
      % med('callToShell'))
print('                                                     write, the process start)')
print('    wg-quick down before up                %5.0f ms' % med('down'))
print('    the shell around them                  %5.0f ms' % med('around'))
print('    state read after (nmcli probe, ip)     %5.0f ms' % med('read'))
print('    reply to the page and its frame        %5.0f ms' % (on_page - med('native')))
