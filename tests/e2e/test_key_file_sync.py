"""A linked vault file to which another device (keepassxc-cli) adds a key file: the pull says so in
a banner, the entry made here meanwhile stays in the local copy, and once the key file is given
the merge runs: both sides' entries reach the linked file, which keepassxc-cli then opens with its
password and key file. Then the master key is changed in Settings to a key file generated here,
which keepassxc-cli opens with -k."""

import os
import subprocess
import tempfile
import time

import tessarn_e2e as e2e

PASSWORD = "shared secret 7"


def kp(*args, stdin):
    return e2e.kp_cli(*args, stdin=stdin)


def titles(path, key_file=None, password=PASSWORD):
    args = ["ls", "-q", "-R", "-f"] + (["-k", key_file] if key_file else []) + [path]
    run = subprocess.run(["keepassxc-cli", *args], input=password + "\n", text=True,
                         capture_output=True)
    if run.returncode != 0:
        return None
    return sorted(line.strip() for line in run.stdout.splitlines()
                  if line.strip() and not line.strip().endswith("/") and line.strip() != "[empty]")


def add_entry_here(app, title):
    app.click("New entry")
    app.find("New entry", e2e.HEADING)
    app.type_into("Title", title)
    app.type_into("Password", "made here")
    app.click("Save")
    app.wait_gone("New entry", e2e.HEADING)


def main():
    folder = tempfile.mkdtemp(prefix="tessarn-e2e-keysync-")
    linked = os.path.join(folder, "shared.kdbx")
    subprocess.run(["keepassxc-cli", "db-create", "-q", "-t", "100", "-p", linked],
                   input=f"{PASSWORD}\n{PASSWORD}\n", text=True, check=True)
    kp("add", "-q", "-u", "alice", linked, "Before", stdin=f"{PASSWORD}\n")
    key_file = os.path.join(folder, "added-later.keyx")

    with e2e.App("key_file_sync") as app:
        app.click("Open .kdbx file")
        e2e.file_picker_choose(app, linked)
        app.type_into("Master password", PASSWORD)
        app.key("Return")
        e2e.expect_unlocked(app)
        app.find("Before", contains=True)
        time.sleep(4)  # the silent pull after the unlock

        # The other device adds a key file to the master key, and an entry.
        kp("db-edit", "-q", "--set-key-file", key_file, linked, stdin=f"{PASSWORD}\n")
        kp("add", "-q", "-k", key_file, "-u", "bob", linked, "Theirs", stdin=f"{PASSWORD}\n")
        assert titles(linked) is None, "the linked file still opens without its key file"

        # An entry made here: its push cannot reach the file, and it is kept.
        add_entry_here(app, "Ours")
        app.click("Refresh from cloud")
        app.find("The linked file now needs a key file — changes stay on this device")
        app.shot("01-needs-key-file")
        local = os.path.join(e2e.data_folder(app), "tessarn_persisted.kdbx")
        assert "Ours" in (titles(local) or []), titles(local)

        # The pointer still rests on "Refresh from cloud", whose tooltip may take the first
        # press: move on to the banner's button first.
        button = app.find("Choose key file", e2e.BUTTON)
        x, y = app.center(button)
        e2e._move_pointer(x, y)
        time.sleep(1.0)
        app.click("Choose key file")
        app.find("The linked file needs its key", e2e.DIALOG)
        app.shot("02-key-dialog")
        # A wrong password with the right key file says so, and changes nothing.
        app.type_into("New master password (if it changed)", "not it")
        app.click("Choose key file…")
        e2e.file_picker_choose(app, key_file)
        app.find("Key file: added-later.keyx")
        app.click("Open and sync")
        app.find("This password and key file do not open the linked file. Check both and try "
                 "again.")
        app.shot("03-wrong-password")
        app.type_into("New master password (if it changed)", "")
        app.click("Open and sync")
        app.wait_gone("The linked file needs its key", timeout=60)
        app.wait_until(lambda: titles(linked, key_file) == ["Before", "Ours", "Theirs"],
                       "both sides' entries in the linked file", timeout=60)
        app.find("Theirs", contains=True)
        app.wait_gone("The linked file now needs a key file — changes stay on this device")
        app.shot("04-synced")

        # The master key changes here to a key file generated here (the password stays).
        generated = os.path.join(folder, "generated-here.keyx")
        app.click("Settings")
        app.scroll_to("Change master password", e2e.BUTTON)
        app.click("Change master password")
        app.type_into("Current password", PASSWORD)
        app.click("Generate new key file…")
        e2e.file_picker_choose(app, generated)
        app.find("New key file: generated-here.keyx")
        app.shot("05-generated-key-file")
        app.click("Change")
        e2e.expect_toast(app, "Master key changed ✓", timeout=60)
        app.wait_until(lambda: titles(linked, generated) == ["Before", "Ours", "Theirs"],
                       "the linked file under the generated key file", timeout=60)
        assert titles(linked, key_file) is None
        with open(generated, "rb") as f:
            assert b"<Version>2.0</Version>" in f.read()

        # The next start offers the new key file.
        app.restart()
        app.find("Key file: generated-here.keyx")
        app.type_into("Master password", PASSWORD)
        app.key("Return")
        e2e.expect_unlocked(app)


e2e.run(main)
