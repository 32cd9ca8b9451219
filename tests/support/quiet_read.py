"""Reading the far end of a line until it goes quiet, for the Python test scripts."""
import os
import select


def read_until_quiet(fd, quiet_seconds):
    """Reads `fd` until nothing more arrives for `quiet_seconds` or it ends; gives the bytes."""
    data = b""
    while select.select([fd], [], [], quiet_seconds)[0]:
        chunk = os.read(fd, 4096)
        if not chunk:
            break
        data += chunk
    return data
