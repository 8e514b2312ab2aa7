"""Memory figures of running processes, shared by the window benchmarks."""


def pss_mib(pids):
    """PSS of `pids` summed, in MiB (processes gone in the meantime count nothing)."""
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/smaps_rollup") as f:
                total += sum(int(line.split()[1]) for line in f if line.startswith("Pss:"))
        except OSError:
            pass
    return round(total / 1024)
