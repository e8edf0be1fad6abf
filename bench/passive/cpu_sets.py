"""CPU lists as taskset takes them ("0-3,8"), for the benchmarks that keep the
servers and the load client on CPUs of their own."""


def cpu_list(text):
    """The set of CPU numbers a list such as "0-3,8" names."""
    cpus = set()
    for part in text.split(","):
        first, _, last = part.partition("-")
        cpus.update(range(int(first), int(last or first) + 1))
    return cpus
