#!/bin/sh
# strip as Debian's own packaging tools (dh_strip) call it for programs: debug
# information and symbols go, and so do the compiler's notes (.comment) that
# plain strip keeps. CPack calls it for each program it packs.
exec strip --remove-section=.comment --remove-section=.note "$@"
