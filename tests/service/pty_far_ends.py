#!/usr/bin/env python3
"""The far ends of a test rig's lines: pseudo-terminals whose slaves a service user may open.

Usage: pty_far_ends.py USER DIR NAME...

Makes a pseudo-terminal per NAME, raw, its slave owned by USER (the unit's user opens it with no
group of the terminal's), and writes "NAME PATH" a line to DIR/ptys once they are all there. Then
appends whatever arrives on each to DIR/NAME.received until SIGTERM. The slaves stay open here
too, so that a line opened at every tick never leaves its far end hung up between ticks.
"""
import os
import pwd
import select
import signal
import sys
import tty


def main():
    user, folder, names = sys.argv[1], sys.argv[2], sys.argv[3:]
    uid = pwd.getpwnam(user).pw_uid
    ends = {}
    for name in names:
        master, slave = os.openpty()
        tty.setraw(slave)
        path = os.ttyname(slave)
        os.chown(path, uid, -1)
        os.chmod(path, 0o600)
        ends[master] = (name, slave, open(os.path.join(folder, name + ".received"), "ab"))
    with open(os.path.join(folder, "ptys.new"), "w") as listing:
        for name, slave, _ in ends.values():
            listing.write(f"{name} {os.ttyname(slave)}\n")
    os.rename(os.path.join(folder, "ptys.new"), os.path.join(folder, "ptys"))
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    while True:
        ready, _, _ = select.select(list(ends), [], [], 1.0)
        for master in ready:
            data = os.read(master, 65536)
            out = ends[master][2]
            out.write(data)
            out.flush()


if __name__ == "__main__":
    main()
