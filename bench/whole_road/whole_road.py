"""The whole road on a vault of 10,000 entries, timed, beside keepassxc-cli's open of the same file.
Run through bench/whole_road/run.sh (it starts the e2e session: D-Bus, keyring, AT-SPI, Xvfb).

    whole_road.py VAULT PASSWORD RUNS OUT_JSON

Each run, in an order that alternates between runs:
- "open": our application alone, start → unlock → first rows shown, then quit; whole process;
- keepassxc-cli `ls -R -f` and `export` (XML) of the same file, password on stdin, under
  /usr/bin/time;
- "road": the main road starting by opening the file ("Open .kdbx file"), step by step;
- "growth" (alone, ROAD_ONLY=growth): ten pulls and saves in one session, the window's resident
  memory after each.
Every result is checked (entry counts as the user sees them, as keepassxc-cli lists them)."""

import json
import os
import re
import resource
import shutil
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ElementTree

import road as road_steps
import road_later
import tessarn_e2e as e2e
from road import Road

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
SLOW_WAIT = 2.0  # seconds


class DriverClock:
    """Where the driver's own time goes: its pauses (time.sleep, in fixed waits and between the
    polls of the accessibility tree), its walks of that tree, keepassxc-cli (the road's checks of
    the files and the other device's changes) and xdotool / import (input, screenshots)."""

    def __init__(self):
        self.sleep = 0.0
        self.walk = 0.0
        self.cli = 0.0
        self.tools = 0.0
        self.by_tool = {}
        real_sleep = time.sleep
        real_run = subprocess.run

        def timed_run(command, *args, **kwargs):
            started = time.monotonic()
            try:
                return real_run(command, *args, **kwargs)
            finally:
                spent = time.monotonic() - started
                if command and command[0] == "keepassxc-cli":
                    self.cli += spent
                elif command and command[0] in ("xdotool", "import"):
                    self.tools += spent
                    what = " ".join(command[:2])
                    self.by_tool[what] = self.by_tool.get(what, 0.0) + spent

        subprocess.run = timed_run

        def counted_sleep(seconds):
            self.sleep += seconds
            real_sleep(seconds)

        e2e.time.sleep = counted_sleep
        real_find_all = e2e.App.find_all

        def timed_find_all(app, *args, **kwargs):
            started = time.monotonic()
            try:
                return real_find_all(app, *args, **kwargs)
            finally:
                self.walk += time.monotonic() - started

        e2e.App.find_all = timed_find_all

        # Waits for the application that take long: where a screen is slow on a big vault.
        self.slow = []
        for name in ("find", "wait_gone", "wait_until"):
            self._time_wait(name)

    def _time_wait(self, name):
        real = getattr(e2e.App, name)

        def timed(app, *args, **kwargs):
            started = time.monotonic()
            try:
                return real(app, *args, **kwargs)
            finally:
                spent = time.monotonic() - started
                if spent > SLOW_WAIT:
                    subject = args[1] if name == "wait_until" and len(args) > 1 else \
                        (args[0] if args else kwargs.get("what", kwargs.get("name", "")))
                    what = f"{name} {subject!r}"[:90]
                    self.slow.append((what, spent))
                    print(f"    slow: {what}: {spent:.1f} s", file=sys.stderr, flush=True)

        setattr(e2e.App, name, timed)


DRIVER = DriverClock()


def driver_times():
    return {"driver_sleep": DRIVER.sleep, "driver_walk": DRIVER.walk, "driver_cli": DRIVER.cli,
            "driver_tools": DRIVER.tools}


def proc_status(pid):
    """(name, VmHWM in KiB, user+system CPU seconds) of a running process."""
    fields = {}
    with open(f"/proc/{pid}/status", encoding="ascii") as status:
        for line in status:
            key, _, value = line.partition(":")
            fields[key] = value.strip()
    with open(f"/proc/{pid}/stat", encoding="ascii") as stat:
        after_name = stat.read().rsplit(")", 1)[1].split()
    cpu = (int(after_name[11]) + int(after_name[12])) / CLOCK_TICKS
    return fields["Name"], int(fields["VmHWM"].split()[0]), cpu


def vm_rss(pid):
    """Resident memory now (VmRSS, KiB) of a running process."""
    with open(f"/proc/{pid}/status", encoding="ascii") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def resident_by_mapping(pid, top=8):
    """The largest resident shares (KiB) by mapping: a library's path, "[heap]", or "anonymous"
    (malloc's other arenas and large blocks, thread stacks, the GL driver's buffers)."""
    sums = {}
    name = None
    with open(f"/proc/{pid}/smaps", encoding="utf-8", errors="replace") as smaps:
        for line in smaps:
            head = line.split()
            if not head:
                continue
            if "-" in head[0] and len(head) >= 5:
                name = os.path.basename(head[5]) if len(head) > 5 else "anonymous"
            elif head[0] == "Rss:":
                sums[name] = sums.get(name, 0) + int(head[1])
    return sorted(sums.items(), key=lambda kv: -kv[1])[:top]


def probe_ask(fifo, work, command):
    """Sends a command to malloc_probe.so in the application; returns its answer's text."""
    answer = os.path.join(work, f"probe-{command}-{time.monotonic_ns()}")
    with open(fifo, "w", encoding="ascii") as pipe:
        pipe.write(f"{command} {answer}\n")
    deadline = time.monotonic() + 10
    while not os.path.exists(answer):
        if time.monotonic() > deadline:
            raise e2e.E2EFailure(f"malloc probe did not answer {command!r}")
        time.sleep(0.05)
    with open(answer, encoding="utf-8") as text:
        return text.read()


def malloc_summary(fifo, work):
    """The allocator's view (KiB) from malloc_info: per arena the memory it has from the system
    and how much of it is free (fast bins and the rest), and the blocks mapped on their own."""
    root = ElementTree.fromstring(probe_ask(fifo, work, "info"))
    arenas = []
    for heap in root.findall("heap"):
        system = sum(int(e.get("size")) for e in heap.findall("system[@type='current']"))
        free = sum(int(e.get("size")) for e in heap.findall("total")
                   if e.get("type") in ("fast", "rest"))
        arenas.append({"nr": int(heap.get("nr")), "system": system // 1024, "free": free // 1024})
    mmap = sum(int(e.get("size")) for e in root.findall("total[@type='mmap']"))
    return {"arenas": arenas, "mmap": mmap // 1024}


class MeasuredApp(e2e.App):
    """The driver's App that reads the application's peak resident memory (VmHWM) and CPU time
    from /proc just before each stop; across restarts the peak is the maximum, CPU the sum."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.peak_kib = 0
        self.cpu_done = 0.0
        self.starts = 0

    def _start_once(self):
        super()._start_once()
        self.starts += 1

    def _read(self):
        """(VmHWM KiB, CPU seconds) of the running application; checks it is the application."""
        name, hwm, cpu = proc_status(self.proc.pid)
        expected = os.path.basename(self.exe)[:15]
        if name != expected:
            raise e2e.E2EFailure(f"measured process {self.proc.pid} is {name!r}, not {expected!r}")
        return hwm, cpu

    def cpu(self):
        """CPU seconds of every process of this run so far."""
        if self.proc and self.proc.poll() is None:
            return self.cpu_done + self._read()[1]
        return self.cpu_done

    def stop(self):
        if self.proc and self.proc.poll() is None:
            hwm, cpu = self._read()
            self.peak_kib = max(self.peak_kib, hwm)
            self.cpu_done += cpu
        super().stop()


class StepClock:
    """Wall time, the application's CPU time and the driver's pauses and tree walks per step."""

    def __init__(self, app):
        self.app = app
        self.steps = []
        self.slow = []

    def run(self, name, step, *args):
        wall0, cpu0, driver0 = time.monotonic(), self.app.cpu(), driver_times()
        slow0 = len(DRIVER.slow)
        step(*args)
        driver1 = driver_times()
        self.steps.append({"step": name, "wall": time.monotonic() - wall0,
                           "app_cpu": self.app.cpu() - cpu0,
                           **{k: driver1[k] - driver0[k] for k in driver0}})
        self.slow += [(f"{name}: {what}", secs) for what, secs in DRIVER.slow[slow0:]]
        # The peak so far, to see which step raises it.
        if self.app.proc and self.app.proc.poll() is None:
            self.steps[-1]["peak_kib"] = max(self.app.peak_kib, self.app._read()[0])
        print(f"  {name}: " + ", ".join(f"{k} {v:.1f}" for k, v in self.steps[-1].items()
                                         if k != "step"), file=sys.stderr, flush=True)


# --- what the user sees ----------------------------------------------------------------------

def heading_count(app):
    """The entry count of the list's heading ("Tessarn, NAME · N entries"), or None."""
    for node in app.find_all(role=e2e.HEADING):
        match = re.search(r" · (\d+) (entries|entry|entradas|entrada)$", node.name or "")
        if match:
            return int(match.group(1))
    return None


def expect_list(app, count, timeout=120):
    """Waits until the list shows its first rows under a heading that counts `count` entries."""
    app.wait_until(lambda: heading_count(app) == count and app.exists(role=e2e.LIST_ITEM),
                   f"the list with {count} entries", timeout)


# --- the road on the big file ------------------------------------------------------------------

def open_vault_file(road, path, count):
    """The road's start on a big vault: "Open .kdbx file" on the unlock screen links the file
    and opens it (instead of creating an empty vault)."""
    app = road.app
    app.click(road.t("Open .kdbx file", "Abrir archivo .kdbx"))
    e2e.file_picker_choose(app, path)
    road.linked_path = path
    file_name, road.vault_title = road.linked_name()
    app.find(road.t(f"Unlock “{file_name}”", f"Desbloquear “{file_name}”"))
    app.type_into(road.t("Master password", "Contraseña maestra"), road.password)
    app.key("Return")
    expect_list(app, count)
    road.unlocked_at = time.monotonic()
    road.shot("opened")


# The road's steps after the opening. The imports and the duplicates are left out: their checks
# (merge summaries, the duplicate groups) are written for a vault of the road's entries alone.
ROAD = [road_steps.step_add_entries, road_steps.step_lock_unlock,
        road_steps.step_pull_remote_changes, road_steps.step_offline_edit,
        road_later.step_change_master_password, road_later.step_export_copy,
        road_later.step_restart_and_unlock]


def whole_road(vault, password, count, work):
    path = os.path.join(work, "road-10k.kdbx")
    shutil.copyfile(vault, path)
    data = os.path.join(work, "data")
    started, driver0 = time.monotonic(), driver_times()
    with MeasuredApp("whole_road", data_dir=data) as app:
        road = Road(app, folder=work, base_entries=count)
        road.password = password
        clock = StepClock(app)
        clock.run("open_vault_file", open_vault_file, road, path, count)
        for step in ROAD:
            clock.run(step.__name__, step, road)
        app.stop()
        driver1 = driver_times()
        return {"kind": "road", "wall": time.monotonic() - started, "peak_kib": app.peak_kib,
                "app_cpu": app.cpu(), "starts": app.starts, "steps": clock.steps,
                "slow": clock.slow, "tools": dict(DRIVER.by_tool),
                **{k: driver1[k] - driver0[k] for k in driver0}}


# --- the window's memory over ten pulls and saves ------------------------------------------------

def growth(vault, password, count, work, rounds=10):
    """One session on the linked 10k file: after the unlock and its silent pull, `rounds` times a
    pull of an entry another device (keepassxc-cli) added, then a save of an entry made here
    (saved and pushed). The window's resident memory (VmRSS) after each; each step is checked by
    the list's count."""
    path = os.path.join(work, "growth-10k.kdbx")
    shutil.copyfile(vault, path)
    data = os.path.join(work, "data-growth")
    probe = os.environ.get("ROAD_GROWTH_PROBE")
    fifo = os.path.join(work, "malloc-probe")
    env = {"LD_PRELOAD": probe, "TESSARN_MALLOC_PROBE": fifo} if probe else None
    with MeasuredApp("whole_road_growth", data_dir=data, env=env) as app:
        road = Road(app, folder=work, base_entries=count)
        road.password = password
        t = road.t
        open_vault_file(road, path, count)
        road_steps.settle_silent_pull(road)
        pid = app.proc.pid

        def settled_rss(pid):
            # The next save's keys are derived in the background after a save or a pull (Argon2
            # holds 64 MiB while it runs): read once they are done, ROAD_GROWTH_SETTLE s later.
            time.sleep(float(os.environ.get("ROAD_GROWTH_SETTLE", "5")))
            return vm_rss(pid)

        rss = {"unlocked": settled_rss(pid), "pulls": [], "saves": [],
               "unlocked_by_mapping": resident_by_mapping(pid)}
        if probe:
            rss["unlocked_malloc"] = malloc_summary(fifo, work)
        shown = count
        for i in range(rounds):
            e2e.kp_cli("add", "-q", "-u", "device", "-p", path, f"Pulled {i}",
                       stdin=f"{password}\npulled pw {i}\n")
            app.wait_until(lambda: road_steps.refresh_idle(road), "the last sync to end",
                           timeout=120)
            app.click(t("Refresh from cloud", "Actualizar desde la nube"))
            shown += 1
            expect_list(app, shown)
            app.wait_until(lambda: road_steps.refresh_idle(road), "the pull to end", timeout=120)
            rss["pulls"].append(settled_rss(pid))
            app.click(t("New entry", "Nueva entrada"))
            app.find(t("New entry", "Nueva entrada"), e2e.HEADING)
            road_steps.fill_editor(road, {"Title": f"Saved {i}", "Password": f"saved pw {i}"})
            app.click(t("Save", "Guardar"))
            app.wait_gone(t("New entry", "Nueva entrada"), e2e.HEADING)
            shown += 1
            expect_list(app, shown)
            app.wait_until(lambda: road_steps.refresh_idle(road), "the push to end", timeout=120)
            rss["saves"].append(settled_rss(pid))
            print(f"  round {i + 1}: after the pull {rss['pulls'][-1] / 1024:.0f} MiB, after "
                  f"the save {rss['saves'][-1] / 1024:.0f} MiB", file=sys.stderr, flush=True)
        rss["last_by_mapping"] = resident_by_mapping(pid)
        if probe:
            rss["last_malloc"] = malloc_summary(fifo, work)
            # What is left once the allocator has given back every free page it can.
            rss["trim_us"] = int(probe_ask(fifo, work, "trim"))
            rss["trimmed"] = vm_rss(pid)
            rss["trimmed_by_mapping"] = resident_by_mapping(pid)
        peak = app._read()[0]
        app.stop()
    return {"kind": "growth", "wall": 0.0, "peak_kib": peak, "rss": rss}


# --- like with like: one open, whole process --------------------------------------------------

class LeanApp(MeasuredApp):
    """Starts without the driver's settling pause after the first paint (the open is timed)."""

    def _start_once(self):
        real_sleep = e2e.time.sleep
        e2e.time.sleep = lambda s: real_sleep(s) if s < 1.0 else None
        try:
            super()._start_once()
        finally:
            e2e.time.sleep = real_sleep


def our_open(vault, password, count, work):
    """Start → unlock → first rows shown, then quit: the application's whole process."""
    path = os.path.join(work, "open-10k.kdbx")
    shutil.copyfile(vault, path)
    data = os.path.join(work, "data-open")
    # A first start each time, with the file linked as "Open .kdbx file" would leave it: the
    # unlock screen asks for this file's password straight away.
    app = LeanApp("whole_road_open", data_dir=data)
    road = Road(app, folder=work, base_entries=count)
    road.password = password
    with app:
        open_vault_file(road, path, count)  # links the file; not timed
    for _ in range(3):
        # A start that the driver had to repeat (the accessibility client's nameless first
        # snapshot, see tests/e2e/README.md) is not an open of the application: start again.
        starts = app.starts
        started = time.monotonic()
        app.start()
        if app.starts == starts + 1:
            break
        app.stop()
    app.find("Master password", e2e.PASSWORD, timeout=60)
    shown = time.monotonic()
    app.type_into("Master password", password)
    typed = time.monotonic()
    app.key("Return")
    pressed = time.monotonic()
    expect_list(app, count)
    listed = time.monotonic()
    hwm, cpu = app._read()
    rss_list = vm_rss(app.proc.pid)
    # What the window holds once the silent pull that follows an unlock (3 s later) is done.
    time.sleep(float(os.environ.get("ROAD_SETTLE", "8")))
    rss_settled = vm_rss(app.proc.pid)
    rss_by_mapping = resident_by_mapping(app.proc.pid)
    hwm_settled = app._read()[0]
    quitting = time.monotonic()
    app.proc.terminate()
    app.proc.wait(timeout=30)
    ended = time.monotonic()
    app.proc = None
    app.stop()
    return {"kind": "open_ours", "wall": listed - started + ended - quitting,
            "to_list": listed - started, "to_unlock_screen": shown - started,
            "typing": typed - shown, "enter_to_list": listed - pressed, "quit": ended - quitting,
            "peak_kib": hwm, "app_cpu": cpu, "rss_list_kib": rss_list,
            "rss_settled_kib": rss_settled, "peak_settled_kib": hwm_settled,
            "rss_by_mapping": rss_by_mapping}


def our_open_opengl(vault, password, count, work):
    """The same open with Qt Quick on OpenGL (Mesa's llvmpipe without a GPU), as before the
    application chose the software renderer itself."""
    # A folder of its own: the first start must find no linked file.
    work = os.path.join(work, "opengl")
    os.makedirs(work, exist_ok=True)
    os.environ["QSG_RHI_BACKEND"] = "opengl"
    try:
        result = our_open(vault, password, count, work)
    finally:
        del os.environ["QSG_RHI_BACKEND"]
    result["kind"] = "open_ours_gl"
    return result


def keepassxc(kind, command, vault, password, count):
    timing = tempfile.NamedTemporaryFile(delete=False)
    timing.close()
    started = time.monotonic()
    out = subprocess.run(["/usr/bin/time", "-f", "%e %M %U %S", "-o", timing.name,
                          "keepassxc-cli", *command, vault], input=password + "\n",
                         capture_output=True, text=True, check=True)
    wall = time.monotonic() - started
    with open(timing.name, encoding="ascii") as f:
        secs, kib, user, system = f.read().split()[-4:]
    os.unlink(timing.name)
    if kind == "ls_theirs":
        seen = sum(1 for line in out.stdout.splitlines()
                   if line and not line.endswith("/") and not line.endswith("[empty]"))
    else:
        root = ElementTree.fromstring(out.stdout)
        seen = sum(len(group.findall("Entry")) for group in root.iter("Group"))
    if seen != count:
        raise e2e.E2EFailure(f"keepassxc-cli {command[0]} listed {seen} entries, not {count}")
    return {"kind": kind, "wall": float(secs), "wall_driver": wall, "peak_kib": int(kib),
            "app_cpu": float(user) + float(system)}


def main():
    vault, password, runs, out_path = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
    count = int(os.environ.get("ROAD_ENTRIES", "10000"))
    only = os.environ.get("ROAD_ONLY", "")
    results = []
    for r in range(runs):
        print(f"run {r + 1} of {runs}", file=sys.stderr, flush=True)
        work = tempfile.mkdtemp(prefix="tessarn-road-bench-")
        jobs = [lambda: our_open(vault, password, count, work),
                lambda: keepassxc("ls_theirs", ["ls", "-R", "-f", "-q"], vault, password, count),
                lambda: keepassxc("export_theirs", ["export", "-q", "-f", "xml"], vault, password,
                                  count)]
        if os.environ.get("ROAD_OPENGL_TOO"):
            jobs.insert(1, lambda: our_open_opengl(vault, password, count, work))
        if only == "growth":
            jobs = [lambda: growth(vault, password, count, work)]
        elif only != "open":
            jobs.append(lambda: whole_road(vault, password, count, work))
        if r % 2:
            jobs.reverse()
        for job in jobs:
            result = job()
            result["run"] = r + 1
            results.append(result)
            print(f"  {result['kind']}: {result['wall']:.2f} s, {result['peak_kib'] / 1024:.0f} MiB",
                  file=sys.stderr, flush=True)
        shutil.rmtree(work, ignore_errors=True)
    driver_kib = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    with open(out_path, "w", encoding="utf-8") as out:
        json.dump({"results": results, "driver_peak_kib": driver_kib}, out, indent=1)


e2e.run(main)
