"""A pull in the window on the big vault: another device (keepassxc-cli) adds an entry to the
linked file, which gives the file a new key-derivation seed, and "Refresh from cloud" is
pressed at once. Measured per pull, from the press: the toast ("Merged: 1 added"), the end of
the button's spinner, and from the application's own log (debug lines, process time) the key
derivations: those someone waited for and those prepared ahead, on the pull (press → toast) and
in the 8 s after it. Run through tests/e2e/run.sh:

    pull.py VAULT PASSWORD PULLS OUT.json"""

import json
import os
import re
import shutil
import sys
import tempfile
import time

import road as road_steps
import tessarn_e2e as e2e

LOG_ENV = {
    "QT_LOGGING_RULES": "tessarn.core.debug=true\ntessarn.sync.debug=true",
    "QT_MESSAGE_PATTERN": "%{time process} %{category} %{message}",
}
LINE = re.compile(rb"^tessarn: +(\d+\.\d+) (\S+) (.*)$")
AFTER = 8.0  # seconds watched after the toast for the keys prepared ahead


def log_lines(path, offset):
    """(process time, category, message) of the application's log lines from `offset` on."""
    with open(path, "rb") as f:
        f.seek(offset)
        data = f.read()
    out = []
    for raw in data.splitlines():
        m = LINE.match(raw)
        if m:
            out.append((float(m.group(1)), m.group(2).decode(), m.group(3).decode(errors="replace")))
    return out


def poll(condition, timeout=60):
    """Polls `condition` back to back (each poll is a walk of the accessibility tree); the time
    it first held, on the monotonic clock."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if condition():
            return time.monotonic()
        time.sleep(0.01)
    raise e2e.E2EFailure("timed out")


def one_pull(app, road, path, password, n):
    started = time.monotonic()
    e2e.kp_cli("add", "-q", "-u", "probe", "-p", path, f"Pull probe {n}",
               stdin=f"{password}\nprobe pw {n}\n")
    peer_s = time.monotonic() - started
    button = app.find("Refresh from cloud", e2e.BUTTON)
    offset = os.path.getsize(app.log_path)
    pressed = time.monotonic()
    app.click_node(button)
    toast = poll(lambda: app.find_all("Merged: 1 added")) - pressed
    idle = poll(lambda: road_steps.refresh_idle(road)) - pressed
    time.sleep(max(0.0, pressed + toast + AFTER - time.monotonic()))
    lines = log_lines(app.log_path, offset)
    # The application's clock at the press: the pull's first line, less nothing (it starts at
    # once); derivations are told when they end, so one on the pull ends before its install.
    started = next((t for t, c, m in lines if m.startswith("pull: started")), None)
    begun = next((t for t, c, m in lines if m.startswith("pull: merging")), None)
    saved = next((t for t, c, m in lines if m.startswith("pull: merged vault installed")), None)
    finished = next((t for t, c, m in lines if m.startswith("pull: finished")), None)
    if begun is None or saved is None:
        raise e2e.E2EFailure(f"pull {n}: the pull's log lines are missing")
    derivations = [(t, m) for t, c, m in lines if m.startswith("key derivation")]
    on_pull = [m for t, m in derivations if t <= saved]
    after = [m for t, m in derivations if t > saved]
    return {
        "peer_add_s": peer_s,
        "toast_s": toast,
        "spinner_s": idle,
        "merge_to_saved_s": saved - begun,
        "read_before_merge_s": begun - started if started is not None else None,
        "saved_to_finished_s": finished - saved if finished is not None else None,
        "derivations_on_pull": len(on_pull),
        "waited_on_pull": sum("caller's path" in m for m in on_pull),
        "derivations_after": len(after),
        "waited_after": sum("caller's path" in m for m in after),
        "derivation_ms": [float(m.rsplit(" ", 2)[-2]) for t, m in derivations],
    }


def main():
    vault, password, pulls, out = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
    work = tempfile.mkdtemp(prefix="tessarn-pull-")
    path = os.path.join(work, "pull-10k.kdbx")
    shutil.copyfile(vault, path)
    results = []
    with e2e.App("whole_road_pull", data_dir=os.path.join(work, "data"), env=LOG_ENV) as app:
        road = road_steps.Road(app, folder=work, base_entries=10000)
        road.password = password
        app.click("Open .kdbx file")
        e2e.file_picker_choose(app, path)
        app.type_into("Master password", password)
        app.key("Return")
        e2e.expect_unlocked(app, timeout=120)
        road.linked_path, road.unlocked_at = path, time.monotonic()
        road_steps.settle_silent_pull(road)
        time.sleep(AFTER)  # the keys prepared at the unlock
        for n in range(1, pulls + 1):
            results.append(one_pull(app, road, path, password, n))
            print(json.dumps(results[-1]), flush=True)
        local = road_steps.local_copy(road)
        missing = [n for n in range(1, pulls + 1)
                   if f"Pull probe {n}" not in e2e.kp_titles(local, password)]
        if missing:
            raise e2e.E2EFailure(f"the local copy lacks the pulled entries {missing}")
    titles = e2e.kp_titles(path, password)
    for n in range(1, pulls + 1):
        if f"Pull probe {n}" not in titles:
            raise e2e.E2EFailure(f"the linked file lost Pull probe {n}")
    with open(out, "a") as f:
        for r in results:
            f.write(json.dumps(dict(r, exe=os.environ.get("TESSARN_EXE"))) + "\n")
    shutil.rmtree(work, ignore_errors=True)


e2e.run(main)
