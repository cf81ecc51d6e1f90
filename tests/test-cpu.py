#!/usr/bin/env python3
"""Host CPU time of each test of a CTest tree.

    tests/test-cpu.py TREE [-j N] [-R REGEX] [-E REGEX] [-o FILE] [--listing JSON]

Runs the tests CTest lists (as ctest would: their command, folder,
environment and pass rules) in a pool of N and records, for each, the user
and system CPU seconds of its whole process tree: the runner is a child
subreaper, so programs a test leaves behind come back to it and count too.
On a shared machine wall time says little; the CPU a test spends is what
it costs a two-core check. Prints one line a test ("NAME CPU WALL STATUS"),
the longest first, and the sum.
"""
import argparse
import concurrent.futures
import ctypes
import json
import os
import re
import resource
import signal
import subprocess
import sys
import time

PR_SET_CHILD_SUBREAPER = 36


def child_cpu():
    ru = resource.getrusage(resource.RUSAGE_CHILDREN)
    return ru.ru_utime + ru.ru_stime


def run_one(test, env_extra, timeout):
    """Runs TEST in a process of its own (so that its CPU is counted apart)."""
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
        # Run from nohup or a background job, the tests would inherit
        # ignored SIGHUP and SIGINT, and those that end the simulator by
        # them wait out their wall-clock limit: as ctest runs them.
        for sig in (signal.SIGHUP, signal.SIGINT):
            signal.signal(sig, signal.SIG_DFL)
        result = measure(test, env_extra, timeout)
        os.write(w, json.dumps(result).encode())
        os._exit(0)
    os.close(w)
    data = b''
    while True:
        chunk = os.read(r, 65536)
        if not chunk:
            break
        data += chunk
    os.close(r)
    os.waitpid(pid, 0)
    return json.loads(data) if data else {'name': test['name'], 'cpu': -1, 'wall': 0, 'status': 'lost'}


def measure(test, env_extra, default_timeout):
    props = {p['name']: p['value'] for p in test.get('properties', [])}
    env = dict(os.environ)
    env.update(env_extra)
    for item in props.get('ENVIRONMENT', []):
        k, _, v = item.partition('=')
        env[k] = v
    timeout = float(props.get('TIMEOUT', default_timeout))
    start = time.monotonic()
    proc = subprocess.Popen(test['command'], cwd=props.get('WORKING_DIRECTORY'), env=env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, start_new_session=True)
    try:
        out, _ = proc.communicate(timeout=timeout)
        rc = proc.returncode
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        out, _ = proc.communicate()
        rc = 'timeout'
    wall = time.monotonic() - start
    # Reap whatever the test left behind (reparented to us), briefly.
    deadline = time.monotonic() + 5
    while True:
        try:
            p, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            break
        if p == 0:
            if time.monotonic() > deadline:
                break
            time.sleep(0.05)
    text = out.decode(errors='replace')
    ok = rc == 0
    if 'PASS_REGULAR_EXPRESSION' in props and rc != 'timeout':
        ok = any(re.search(x, text) for x in props['PASS_REGULAR_EXPRESSION'])
    if 'FAIL_REGULAR_EXPRESSION' in props and any(re.search(x, text) for x in props['FAIL_REGULAR_EXPRESSION']):
        ok = False
    if props.get('WILL_FAIL') and rc != 'timeout':
        ok = not ok
    status = 'ok' if ok else ('skip' if rc == props.get('SKIP_RETURN_CODE') else f'FAIL({rc})')
    result = {'name': test['name'], 'cpu': round(child_cpu(), 2), 'wall': round(wall, 1), 'status': status,
              'labels': props.get('LABELS', [])}
    if not ok:
        result['tail'] = text[-3000:]
    return result


def main():
    ap = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    ap.add_argument('tree')
    ap.add_argument('-j', type=int, default=os.cpu_count())
    ap.add_argument('-R', default=None, help='only tests whose name matches')
    ap.add_argument('-E', default=None, help='leave out tests whose name matches')
    ap.add_argument('-o', default=None, help='also write the lines to FILE')
    ap.add_argument('--json', default=None, help='also write the results to FILE (for tools/check-cost.py)')
    ap.add_argument('--timeout', type=float, default=2400)
    ap.add_argument('--listing', help="the tests from FILE (ctest's --show-only=json-v1 form), to measure "
                    "a variant of the tree's commands")
    args = ap.parse_args()
    # As tools/check.sh: the interpreter itself first in PATH, not a shim.
    env_extra = {}
    pydir = os.path.join(os.path.abspath(args.tree), 'Testing', 'test-cpu-python')
    os.makedirs(pydir, exist_ok=True)
    link = os.path.join(pydir, 'python3')
    if not os.path.lexists(link):
        os.symlink(sys.executable, link)
    env_extra['PATH'] = pydir + os.pathsep + os.environ.get('PATH', '')
    # (ctest names each test's program as found in the PATH it is given.)
    if args.listing:
        with open(args.listing) as f:
            listing = json.load(f)
    else:
        listing = json.loads(subprocess.run(['ctest', '--test-dir', args.tree, '--show-only=json-v1'],
                                            check=True, capture_output=True, text=True,
                                            env=dict(os.environ, **env_extra)).stdout)
    tests = [t for t in listing['tests'] if 'command' in t
             and (args.R is None or re.search(args.R, t['name']))
             and (args.E is None or not re.search(args.E, t['name']))]
    # The longest first, from ctest's own record, as a check orders them.
    costs = {}
    try:
        with open(os.path.join(args.tree, 'Testing', 'Temporary', 'CTestCostData.txt')) as f:
            for line in f:
                parts = line.split()
                if line.startswith('---'):
                    break
                if len(parts) == 3:
                    costs[parts[0]] = float(parts[2])
    except OSError:
        pass
    tests.sort(key=lambda t: -costs.get(t['name'], 1e9))
    results = []
    with concurrent.futures.ThreadPoolExecutor(args.j) as pool:
        futs = [pool.submit(run_one, t, env_extra, args.timeout) for t in tests]
        for fut in concurrent.futures.as_completed(futs):
            r = fut.result()
            results.append(r)
            print(f"{r['name']} {r['cpu']:.2f} {r['wall']:.1f} {r['status']}", file=sys.stderr, flush=True)
    results.sort(key=lambda r: -r['cpu'])
    lines = [f"{r['name']} {r['cpu']:.2f} {r['wall']:.1f} {r['status']}" for r in results]
    total = sum(max(r['cpu'], 0) for r in results)
    lines.append(f"total {total:.1f} CPU s over {len(results)} tests, "
                 f"{sum(1 for r in results if r['status'] not in ('ok', 'skip'))} failed")
    print('\n'.join(lines))
    if args.json:
        with open(args.json, 'w') as f:
            json.dump([{k: v for k, v in r.items() if k != 'tail'} for r in results], f, indent=0)
    if args.o:
        with open(args.o, 'w') as f:
            f.write('\n'.join(lines) + '\n')
            for r in results:
                if 'tail' in r:
                    f.write(f"\n==== {r['name']}\n{r['tail']}\n")


if __name__ == '__main__':
    main()
