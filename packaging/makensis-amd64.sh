#!/bin/sh
# makensis for CPack, making a 64-bit Unicode installer: the programs are 64-bit and so are the
# Program Files folder and registry view it writes to. The two settings come before the script
# CPack writes (-X), which has no place of its own for them that CPack keeps.
exec makensis "-XUnicode true" "-XTarget amd64-unicode" "$@"
