"""The second half of the main road (road_later.py) after a short prologue: a vault file written
by keepassxc-cli with two logins, opened (and so linked) in the application. Runs in the
language and scheme of TESSARN_E2E_LANG / TESSARN_E2E_SCHEME."""

import os

import road_later
from road import Road, e2e


def prologue(road):
    """An unlocked vault with a few entries, linked to a vault file."""
    app = road.app
    road.linked_path = road.path("shared.kdbx")
    road.entries = {
        "GitHub": {"UserName": "alice", "Password": "gh pw 1", "URL": "https://github.com",
                   "Notes": "recovery codes in the safe"},
        "Mail": {"UserName": "alice@example.org", "Password": "mail pw 2",
                 "URL": "https://mail.example.org"},
    }
    road.vault_title = "shared"
    e2e.kp_cli("db-create", "-q", "-t", "100", "-p", road.linked_path,
               stdin=f"{road.password}\n{road.password}\n")
    for title, f in road.entries.items():
        notes = ["--notes", f["Notes"]] if f.get("Notes") else []
        e2e.kp_cli("add", "-q", "-u", f["UserName"], "--url", f["URL"], *notes, "-p",
                   road.linked_path, title, stdin=f"{road.password}\n{f['Password']}\n")
    app.click(road.t("Open .kdbx file", "Abrir archivo .kdbx"))
    e2e.file_picker_choose(app, road.linked_path)
    app.type_into(road.t("Master password", "Contraseña maestra"), road.password)
    app.key("Return")
    e2e.expect_unlocked(app)
    road_later.expect_list(road)
    road.shot("prologue")


def main():
    with e2e.App("road_later") as app:
        road = Road(app)
        prologue(road)
        for step in road_later.STEPS:
            print(f"step {step.__name__}", flush=True)
            step(road)
    print(f"files in {os.path.basename(road.folder)}")


e2e.run(main)
