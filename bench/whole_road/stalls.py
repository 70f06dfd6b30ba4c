"""How long the application's UI thread stops answering during the big vault's heavy actions:
an accessibility call (answered on the UI thread) is made every 20 ms while an action runs and
the longest answer is the longest stall. Run through tests/e2e/run.sh:

    stalls.py VAULT PASSWORD"""

import os
import shutil
import sys
import tempfile
import time

import road as road_steps
import tessarn_e2e as e2e


def longest_stall(app, node, seconds):
    """The longest time one call on `node` took, and the number of calls, over `seconds`."""
    longest, calls, end = 0.0, 0, time.monotonic() + seconds
    while time.monotonic() < end:
        started = time.monotonic()
        e2e._safe(lambda: node.name)
        longest = max(longest, time.monotonic() - started)
        calls += 1
        time.sleep(0.02)
    return longest, calls


def main():
    vault, password = sys.argv[1], sys.argv[2]
    work = tempfile.mkdtemp(prefix="tessarn-stalls-")
    path = os.path.join(work, "stalls-10k.kdbx")
    shutil.copyfile(vault, path)
    with e2e.App("whole_road_stalls", data_dir=os.path.join(work, "data")) as app:
        road = road_steps.Road(app, folder=work, base_entries=10000)
        road.password = password
        app.click("Open .kdbx file")
        e2e.file_picker_choose(app, path)
        app.type_into("Master password", password)
        probe = app.find("Tessarn", e2e.FRAME) if hasattr(e2e, "FRAME") else app.root
        app.key("Return")
        print("unlock (Enter → 8 s): %.2f s longest, %d calls" % longest_stall(app, probe, 8))
        road.linked_path, road.unlocked_at = path, time.monotonic() - 8
        road_steps.settle_silent_pull(road)
        button = app.find("Refresh from cloud", e2e.BUTTON)
        app.click_node(button)
        print("pull (click → 15 s): %.2f s longest, %d calls" % longest_stall(app, button, 15))
        road_steps.settle_silent_pull(road)
        field = app.find("Search entries…")
        app.click_node(field)
        e2e._xdotool("type", "--delay", 15, "amazon")
        print("search 'amazon' (typed → 3 s): %.2f s longest, %d calls"
              % longest_stall(app, field, 3))
        app.key("ctrl+a", "BackSpace")
        time.sleep(2)
        app.click("New entry")
        app.type_into("Title", "Stall probe")
        app.click("Save")
        print("save of a new entry (click → 10 s): %.2f s longest, %d calls"
              % longest_stall(app, app.root, 10))


e2e.run(main)
