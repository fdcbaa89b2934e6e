#!/bin/sh
# Runs a command as the first process of a pid namespace of its own (with its own /proc) in which
# no in-memory file may be executed: vm.memfd_noexec=2, a hardening some systems set. Exits 77,
# "skipped", where such a namespace cannot be made (no rights to make namespaces, or a kernel
# older than 6.3 without the setting).
set -u
unshare --pid --fork --mount-proc --kill-child \
  sh -c 'echo 2 > /proc/sys/vm/memfd_noexec && [ "$(cat /proc/sys/vm/memfd_noexec)" = 2 ]' \
  >/dev/null 2>&1 || { echo "no pid namespace with vm.memfd_noexec=2 here: skipped"; exit 77; }
exec unshare --pid --fork --mount-proc --kill-child \
  sh -c 'echo 2 > /proc/sys/vm/memfd_noexec && exec "$@"' sh "$@"
