"""Settings on the real application, with a vault file written by keepassxc-cli and linked by
opening it: merge a duplicate account taking values from both copies, export a copy (read back
by keepassxc-cli with the master password, private to the user), change the master password
(the linked file follows) and unlock with the new one after the next start."""

import os
import stat
import tempfile
import time

import pyatspi

import tessarn_e2e as e2e

PASSWORD = "from keepassxc"
NEW_PASSWORD = "battery staple 7"
RADIO = pyatspi.ROLE_RADIO_BUTTON


cli = e2e.kp_cli
titles = e2e.kp_titles
attribute = e2e.kp_attribute


def make_vault(path):
    cli("db-create", "-q", "-t", "100", "-p", path, stdin=f"{PASSWORD}\n{PASSWORD}\n")
    cli("add", "-q", "-u", "alice", "--url", "https://example.com", "-p", path, "Example",
        stdin=f"{PASSWORD}\nold secret\n")
    time.sleep(1.1)  # a newer modification time for the second copy
    cli("add", "-q", "-u", "alice", "--url", "https://login.example.com", "-p", path,
        "Example (imported)", stdin=f"{PASSWORD}\nnew secret\n")
    cli("add", "-q", "-u", "bob", "--url", "https://other.example.net", "-p", path, "Other",
        stdin=f"{PASSWORD}\nbob secret\n")


def choose(app, *parts):
    """Clicks the radio choice whose name holds every part."""
    def matching():
        return [node for node in app.find_all(role=RADIO)
                if all(part in (node.name or "") for part in parts)]
    app.wait_until(matching, f"the choice {parts}")
    app.click_node(matching()[0])


def main():
    folder = tempfile.mkdtemp(prefix="tessarn-e2e-settings-")
    vault = os.path.join(folder, "shared.kdbx")
    exported = os.path.join(folder, "copy.kdbx")
    make_vault(vault)
    with e2e.App("settings") as app:
        app.click("Open .kdbx file")
        e2e.file_picker_choose(app, vault)
        app.type_into("Master password", PASSWORD)
        app.key("Return")
        e2e.expect_unlocked(app)

        app.click("Settings")
        app.find("Sync: Files · shared.kdbx")
        app.find("Entries: 3")
        app.shot("01-settings")

        # Duplicates: the title of the imported copy, the password of the older one.
        app.click("Merge duplicate accounts")
        app.click("example.com · alice", role=e2e.LIST_ITEM, contains=True)
        app.find("Choose what to keep")
        app.shot("02-group")
        choose(app, "Example (imported),")
        choose(app, "••••••••", "“Example”,")
        choose(app, "https://login.example.com,")
        app.shot("03-chosen")
        app.click("Merge 2 copies")
        app.find("All duplicates merged ✨")
        app.shot("04-merged")
        app.click("Back")
        app.find("Entries: 2")
        assert titles(vault, PASSWORD) == ["Example (imported)", "Other"], titles(vault, PASSWORD)
        assert attribute(vault, PASSWORD, "Example (imported)", "Password") == "old secret"
        assert attribute(vault, PASSWORD, "Example (imported)", "URL") == \
            "https://login.example.com"

        # Export: a private copy that opens with the master password.
        app.click("Export a copy (.kdbx)")
        # The suggested name comes selected: the typed path replaces it.
        e2e.file_picker_choose(app, exported)
        app.wait_until(lambda: os.path.exists(exported), "the exported file")
        app.shot("05-exported")
        assert titles(exported, PASSWORD) == ["Example (imported)", "Other"], \
            titles(exported, PASSWORD)
        assert stat.S_IMODE(os.stat(exported).st_mode) == 0o600, oct(os.stat(exported).st_mode)
        assert [name for name in os.listdir(folder) if ".tmp-" in name] == []

        # The master password: a wrong current one is refused in the dialog, then the change.
        app.click("Change master password")
        app.type_into("Current password", "not it")
        app.type_into("New password", NEW_PASSWORD)
        app.type_into("Confirm new password", NEW_PASSWORD)
        app.key("Return")
        app.find("Wrong current password")
        app.shot("06-wrong-current")
        app.type_into("Current password", PASSWORD)
        app.click("Change")
        app.wait_until(lambda: titles(vault, NEW_PASSWORD) is not None,
                       "the linked file under the new password", timeout=60)
        app.shot("07-changed")
        assert titles(vault, PASSWORD) is None
        assert titles(vault, NEW_PASSWORD) == ["Example (imported)", "Other"]

        # A lock (the application starts again) and an unlock with the new password.
        app.restart()
        app.find("Unlock “shared.kdbx”")
        app.type_into("Master password", NEW_PASSWORD)
        app.key("Return")
        e2e.expect_unlocked(app)
        app.shot("08-unlocked-with-new-password")


e2e.run(main)
