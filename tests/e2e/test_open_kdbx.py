"""Open a vault file written by keepassxc-cli through the file picker, unlock it, and find it
linked after the next start."""

import os
import subprocess
import tempfile

import tessarn_e2e as e2e

PASSWORD = "from keepassxc"


def make_vault(path):
    subprocess.run(["keepassxc-cli", "db-create", "-q", "-t", "100", "-p", path],
                   input=f"{PASSWORD}\n{PASSWORD}\n", text=True, check=True)
    subprocess.run(["keepassxc-cli", "add", "-q", "-u", "alice", "--url", "https://github.com",
                    "-p", path, "GitHub"], input=f"{PASSWORD}\nentry secret\n", text=True,
                   check=True)


def main():
    folder = tempfile.mkdtemp(prefix="tessarn-e2e-files-")
    vault = os.path.join(folder, "shared.kdbx")
    make_vault(vault)
    with e2e.App("open_kdbx") as app:
        app.click("Open .kdbx file")
        e2e.file_picker_choose(app, vault)
        app.find("Unlock “shared.kdbx”")
        app.shot("01-picked")

        app.type_into("Master password", "wrong")
        app.key("Return")
        app.wait_until(lambda: e2e.error_text(app) == "Wrong master password — try again",
                       "the wrong-password error", timeout=60)

        app.type_into("Master password", PASSWORD)
        app.key("Return")
        e2e.expect_unlocked(app)

        # Recorded only after the successful unlock: the next start knows the linked file.
        app.restart()
        app.find("Unlock “shared.kdbx”")
        app.find("Files")
        app.shot("02-linked")
        app.type_into("Master password", PASSWORD)
        app.key("Return")
        e2e.expect_unlocked(app)


e2e.run(main)
