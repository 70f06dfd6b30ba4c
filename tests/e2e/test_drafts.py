"""An edit survives a lock: the editor's six fields, typed into a new entry or an edit, come back
with "Restored your unsaved draft" after the next unlock, whichever lock took them: minimising
the window, the idle lock (the wall clock moved on with faketime) or the Lock button's shortcut
(Ctrl+L; the button itself is on the list, under the editor). After each kind of lock none of
the typed texts is left in the application's memory. A draft is offered only to the same vault: after
"Use a different vault" it is gone."""

import os
import subprocess
import tempfile
import time

import tessarn_e2e as e2e

PASSWORD = "drafts pw 5"
SECRET = "JBSWY3DPEHPK3PXP"
FAKETIME_LIB = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"

# The editor's fields, by their labels (the code's label differs for an edit).
FIELDS = ("Title", "Username", "Password", "URL", "OTP", "Notes")


def otp_label(kind):
    return ("One-time code (leave blank to keep current)" if kind == "edit"
            else "One-time code (otpauth:// or base32)")


def values_for(kind, how):
    tag = f"{kind}-{how}"
    return {"Title": f"Draft {tag}", "Username": f"user-{tag}", "Password": f"pw-{tag}-secret",
            "URL": f"https://{tag}.example", "OTP": SECRET, "Notes": f"note typed {tag}"}


class Clock:
    """The application's wall clock, moved forward through faketime's offset file."""

    def __init__(self):
        self.path = os.path.join(tempfile.mkdtemp(prefix="tessarn-e2e-clock-"), "offset")
        self.minutes = 0
        self._write()

    def _write(self):
        with open(self.path, "w") as out:
            out.write(f"+{self.minutes}m\n")

    def forward(self, minutes):
        self.minutes += minutes
        self._write()

    def env(self):
        return {"LD_PRELOAD": FAKETIME_LIB, "FAKETIME_TIMESTAMP_FILE": self.path,
                "FAKETIME_CACHE_DURATION": "1", "FAKETIME_DONT_FAKE_MONOTONIC": "1"}


def open_editor(app, kind):
    if kind == "new":
        app.click("New entry")
        app.find("New entry", e2e.HEADING)
    else:
        app.click("Stored, stored-user", e2e.LIST_ITEM)
        app.find("Stored", e2e.HEADING)
        app.click("Edit entry")
        app.find("Edit entry", e2e.HEADING)
        app.find("This entry has a one-time code", e2e.LABEL)


def type_fields(app, kind, values):
    for field in FIELDS:
        name = otp_label(kind) if field == "OTP" else field
        if field == "Notes":
            app.scroll_to("Notes", e2e.TEXT)
        app.type_into(name, values[field])


def field_text(app, name, role=None):
    for r in ([role] if role else [e2e.PASSWORD, e2e.TEXT, e2e.ENTRY]):
        for node in app.find_all(name, r, showing=False):
            return e2e._safe(lambda: node.queryText().getText(0, -1), "")
    raise e2e.E2EFailure(f"no field {name!r}")


def lock(app, how, clock):
    if how == "minimise":
        e2e.hide_and_restore(app)
    elif how == "idle":
        clock.forward(16)  # past the 15 minutes; the next 10-second check locks
    else:
        app.key("ctrl+l")
    app.find("Master password", e2e.PASSWORD, timeout=40)


def unlock(app):
    app.type_into("Master password", PASSWORD)
    app.key("Return")
    e2e.expect_unlocked(app)
    app.find("Lock vault", e2e.BUTTON)


def expect_restored(app, kind, values):
    app.find("Restored your unsaved draft", e2e.LABEL)
    # The password is shown to read it back (its field gives out only dots otherwise).
    app.click("Show password")
    got = {}
    for field in FIELDS:
        name = otp_label(kind) if field == "OTP" else field
        got[field] = field_text(app, name)
    if got != values:
        raise e2e.E2EFailure(f"restored {got}, typed {values}")


def main():
    clock = Clock()
    with e2e.App("drafts", env=clock.env()) as app:
        e2e.create_vault(app, "Drafts", PASSWORD)
        app.click("New entry")
        app.type_into("Title", "Stored")
        app.type_into("Username", "stored-user")
        app.type_into("One-time code (otpauth:// or base32)", SECRET)
        app.click("Save")
        app.wait_gone("New entry", e2e.HEADING)
        app.find("Stored, stored-user", e2e.LIST_ITEM)

        for kind in ("new", "edit"):
            for how in ("minimise", "idle", "button"):
                step = f"{kind}-{how}"
                values = values_for(kind, how)
                open_editor(app, kind)
                type_fields(app, kind, values)
                lock(app, how, clock)
                if kind == "new":  # once per kind of lock: the scan reads all of the memory
                    e2e.expect_secrets_gone(app, [values["Password"], values["Notes"],
                                                  values["Username"]])
                unlock(app)
                open_editor(app, kind)
                expect_restored(app, kind, values)
                app.shot(f"{step}-restored")
                # Discard: the stored entry (edit) or an empty form (new) comes back.
                app.click("Discard")
                app.wait_gone("Restored your unsaved draft", e2e.LABEL)
                expected_title = "Stored" if kind == "edit" else ""
                app.wait_until(lambda: field_text(app, "Title") == expected_title,
                               f"the title {expected_title!r} after Discard")
                app.click("Back")
                if kind == "edit":
                    app.click("Back")
                app.find("Lock vault", e2e.BUTTON)

        # Another vault never gets the draft: it is dropped when another file is opened.
        other = os.path.join(tempfile.mkdtemp(prefix="tessarn-e2e-files-"), "other.kdbx")
        subprocess.run(["keepassxc-cli", "db-create", "-q", "-t", "100", "-p", other],
                       input=f"{PASSWORD}\n{PASSWORD}\n", text=True, check=True)
        open_editor(app, "new")
        app.type_into("Title", "Meant for Drafts")
        lock(app, "button", clock)
        app.click("Use a different vault")
        e2e.file_picker_choose(app, other)
        app.type_into("Master password", PASSWORD)
        app.key("Return")
        if app.exists("Replace it", e2e.BUTTON) or app.exists("Discard changes", e2e.BUTTON):
            app.click("Replace it" if app.exists("Replace it", e2e.BUTTON) else "Discard changes")
        e2e.expect_unlocked(app)
        app.click("New entry")
        app.find("New entry", e2e.HEADING)
        time.sleep(0.5)
        if app.exists("Restored your unsaved draft", e2e.LABEL):
            raise e2e.E2EFailure("another vault was offered the draft")
        if field_text(app, "Title"):
            raise e2e.E2EFailure("another vault's editor starts with the draft's title")
        app.shot("other-vault-no-draft")


e2e.run(main)
