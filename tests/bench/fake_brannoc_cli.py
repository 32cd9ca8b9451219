#!/usr/bin/python3
"""A stand-in for `brannoc-cli run --json --virtual-dir DIR FILE` that misbehaves on demand, for
the bench's own mechanics: what a real run does not do (ignore SIGTERM, never become ready, end
in the middle of a test, flood its output before it serves its socket).

Each [[line]] with `virtual = NAME` gets a pseudo-terminal linked at DIR/NAME that answers
"*IDN?\\n" and records every other request as unmatched; the control socket DIR/control knows
lines, get, set, reset and unmatched, and refuses unknown lines. FAKE_BRANNOC chooses the
misbehaviour: fail, never-ready, ignore-term, end-after-ready, flood.
"""

import json
import os
import signal
import socket
import sys
import threading
import time
import tomllib
import tty

MODE = os.environ.get("FAKE_BRANNOC", "")
FLOOD_EVENTS = 20000


def main():
    arguments = sys.argv[1:]
    assert arguments[:4] == ["run", "--json", "--virtual-dir", arguments[3]], arguments
    folder, rig_file = arguments[3], arguments[-1]
    if MODE == "fail":
        print(f"{rig_file}:1: the fake refuses this bench", file=sys.stderr)
        sys.exit(2)
    if MODE == "never-ready":
        print("stuck before ready", file=sys.stderr, flush=True)
        while True:
            time.sleep(60)
    with open(rig_file, "rb") as f:
        rig = tomllib.load(f)
    lines, made = {}, []
    for entry in rig["line"]:
        master, slave = os.openpty()
        tty.setraw(slave)
        link = os.path.join(folder, entry["virtual"])
        os.symlink(os.ttyname(slave), link)
        made.append(link)
        lines[entry["name"]] = {"path": link, "master": master, "slave": slave,
                                "state": dict(entry.get("state", {})), "unmatched": []}
        lines[entry["name"]]["declared"] = dict(lines[entry["name"]]["state"])
        threading.Thread(target=answer, args=(lines[entry["name"]],), daemon=True).start()
    control = os.path.join(folder, "control")
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(control)
    server.listen()
    made.append(control)

    def end(*_):
        for path in made:
            os.unlink(path)
        os._exit(0)

    signal.signal(signal.SIGTERM, signal.SIG_IGN if MODE == "ignore-term" else end)
    ready = {"folder": folder, "control": control,
             "lines": [{"name": name, "kind": "rules", "path": line["path"], "virtual": True}
                       for name, line in lines.items()]}
    print(json.dumps({"ready": ready}), flush=True)
    if MODE == "flood":
        for i in range(FLOOD_EVENTS):
            print(json.dumps({"line": "psu", "tick": i, "padding": "x" * 200}))
        sys.stdout.flush()
    while True:
        connection, _ = server.accept()
        threading.Thread(target=serve, args=(connection, lines), daemon=True).start()


def answer(line):
    pending = b""
    while True:
        pending += os.read(line["master"], 4096)
        while b"\n" in pending:
            request, pending = pending.split(b"\n", 1)
            if request == b"*IDN?":
                os.write(line["master"], b"FAKE,BENCH,0,0\n")
            else:
                line["unmatched"].append(request.decode())


def serve(connection, lines):
    for raw in connection.makefile("rb"):
        if MODE == "end-after-ready":
            os._exit(1)
        request = json.loads(raw)
        answer = {"ok": True}
        command, name = request["command"], request.get("line")
        if name is not None and name not in lines:
            answer = {"ok": False, "error": f"there is no line {name}", "kind": "refused"}
        elif command == "lines":
            answer["lines"] = [{"name": n, "kind": "rules", "path": line["path"], "virtual": True,
                                "silenced": False, "unplugged": False}
                               for n, line in lines.items()]
        elif command == "get":
            answer["values"] = dict(lines[name]["state"])
        elif command == "set":
            lines[name]["state"].update(request["values"])
        elif command == "reset":
            for line in lines.values() if name is None else [lines[name]]:
                line["state"] = dict(line["declared"])
                line["unmatched"].clear()
        elif command == "unmatched":
            answer["unmatched"] = {n: list(line["unmatched"])
                                   for n, line in lines.items() if line["unmatched"]}
        else:
            answer = {"ok": False, "error": f"unknown command {command}", "kind": "malformed"}
        if "id" in request:
            answer["id"] = request["id"]
        connection.sendall(json.dumps(answer).encode() + b"\n")


if __name__ == "__main__":
    main()
