#!/usr/bin/env python3
"""Start-up to a shown window, and the memory of the idle program, for brannoc.exe under Wine
beside the Qt window on Linux, from one run: each program is started on the same virtual X server
(Xvfb) and timed from its start until its window is mapped; after two idle seconds its resident
memory is read from /proc. Wine's server is started beforehand and kept running, so the Windows
figure is a start on a warm Wine, as a user's second start is. Run on an idle machine.

Usage: window_startup.py --qt build/release/app/brannoc --exe build-win/app/win32/brannoc.exe
                         --prefix build-win/wine-prefix [--runs N]
"""

import argparse
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

SCRIPTS = Path(__file__).resolve().parents[1] / "scripts"
IDLE_S = 2.0


def window_shown(env):
    result = subprocess.run(["xwininfo", "-name", "Brannoc"], env=env, capture_output=True,
                            text=True, check=False)
    return "Map State: IsViewable" in result.stdout


def rss_kib(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def windows_process(name):
    """The Linux process that runs a Windows program under Wine."""
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                command = (entry / "cmdline").read_bytes().split(b"\0")[0].decode(errors="replace")
            except OSError:
                continue
            if command.lower().endswith(name):
                return int(entry.name)
    return None


def measure(command, env, process_name=None):
    started = time.monotonic()
    program = subprocess.Popen(command, env=env, stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    while not window_shown(env):
        if time.monotonic() - started > 120:
            program.kill()
            raise RuntimeError(f"{command[-1]}: no window within 120 s")
        time.sleep(0.005)
    shown = time.monotonic() - started
    time.sleep(IDLE_S)
    pid = windows_process(process_name) if process_name else program.pid
    memory = rss_kib(pid) if pid else 0
    program.terminate()
    if process_name and pid:
        os.kill(pid, 15)
    program.wait(timeout=30)
    while window_shown(env):
        time.sleep(0.05)
    return shown, memory


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--qt", required=True)
    parser.add_argument("--exe", required=True)
    parser.add_argument("--prefix", required=True)
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()

    display = ":188"
    xvfb = subprocess.Popen(["Xvfb", display, "-screen", "0", "800x600x24", "-nolisten", "tcp"])
    env = dict(os.environ, DISPLAY=display, WINEPREFIX=str(Path(args.prefix).resolve()),
               WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
    env.pop("WAYLAND_DISPLAY", None)
    env.pop("QT_QPA_PLATFORM", None)
    try:
        subprocess.run([str(SCRIPTS / "wine-prefix.sh"), args.prefix], check=True)
        server = subprocess.Popen(["wineserver", "-p"], env=env)
        server.wait()
        subprocess.run(["wine", "cmd", "/c", "exit"], env=env, check=False,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        results = {"Qt window (Linux)": [], "brannoc.exe (Wine)": []}
        for _ in range(args.runs):
            results["Qt window (Linux)"].append(measure([args.qt], env))
            results["brannoc.exe (Wine)"].append(
                measure(["wine", args.exe], env, process_name="brannoc.exe"))
        print(f"{'program':24} {'start to shown (median ms)':>28} {'idle RSS (MiB)':>16}")
        for name, runs in results.items():
            shown = statistics.median(r[0] for r in runs) * 1000
            memory = statistics.median(r[1] for r in runs) / 1024
            print(f"{name:24} {shown:28.0f} {memory:16.1f}")
    finally:
        subprocess.run(["wineserver", "-k"], env=env, check=False)
        xvfb.terminate()
    return 0


if __name__ == "__main__":
    sys.exit(main())
