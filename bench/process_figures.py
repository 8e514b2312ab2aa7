"""Memory figures of running processes, shared by the window benchmarks."""


def _rollup_kib(pids, field):
    """One field of /proc/PID/smaps_rollup summed over `pids`, in KiB (processes gone in the
    meantime count nothing)."""
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/smaps_rollup") as f:
                total += sum(int(line.split()[1]) for line in f if line.startswith(field))
        except OSError:
            pass
    return total


def pss_mib(pids):
    """PSS of `pids` summed, in MiB (processes gone in the meantime count nothing)."""
    return round(_rollup_kib(pids, "Pss:") / 1024)


def written_mib(pids):
    """The written private memory (Private_Dirty: heaps, the script engine's memory, stacks) of
    `pids` summed, in MiB: unlike PSS it does not move with what else runs on the machine."""
    return round(_rollup_kib(pids, "Private_Dirty:") / 1024, 1)
