"""What the Python benchmarks share: a throwaway home, the memory of a process tree, and the end
of a started program's process group."""
import os
import signal
import subprocess


def private_env(root, **extra):
    """The environment with HOME and the XDG folders inside `root`, plus `extra`."""
    env = dict(os.environ, NO_AT_BRIDGE="1", **extra)
    for name in ("HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"):
        path = os.path.join(root, name.lower())
        os.makedirs(path, exist_ok=True)
        env[name] = path
    return env


def tree(pid):
    """`pid` and all its descendants."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(ppid, []).append(int(entry))
    out, stack = [], [pid]
    while stack:
        p = stack.pop()
        out.append(p)
        stack.extend(children.get(p, []))
    return out


def memory(pid):
    """RSS and PSS (MiB) of the process tree, and the names in it."""
    rss = pss = 0
    names = []
    for p in tree(pid):
        try:
            with open(f"/proc/{p}/smaps_rollup") as f:
                fields = {l.split(":")[0]: int(l.split()[1]) for l in f if l.split(":")[0] in ("Rss", "Pss")}
            with open(f"/proc/{p}/comm") as f:
                names.append(f.read().strip())
        except (OSError, ValueError, IndexError):
            continue
        rss += fields.get("Rss", 0)
        pss += fields.get("Pss", 0)
    return rss / 1024, pss / 1024, sorted(names)


def stop(proc):
    """Ends the process group of a program started with start_new_session."""
    try:
        os.killpg(proc.pid, signal.SIGTERM)
        proc.wait(10)
    except (ProcessLookupError, subprocess.TimeoutExpired):
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
