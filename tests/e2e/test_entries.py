"""Add an entry with a one-time code and check the code shown against oathtool, edit it with a
generated password and copy it, hide the application while editing (the vault locks): nothing of
the entry is left in the application's memory, and after unlocking the editor offers the sealed
draft again; then delete the entry."""

import tessarn_e2e as e2e

PASSWORD = "correct horse ñ 42"
SECRET = "JBSWY3DPEHPK3PXP"


def expect_code_matches_oathtool(app):
    return e2e.expect_code_matches_oathtool(app, SECRET)


def main():
    with e2e.App("entries") as app:
        app.find("Unlock your vault")
        e2e.create_vault(app, "Entries", PASSWORD)

        # A new entry with a one-time code.
        app.click("New entry")
        app.find("New entry", e2e.HEADING)
        app.click("Save")
        app.find("Title is required", e2e.ALERT)
        app.shot("01-editor-title-required")
        app.type_into("Title", "Bank")
        app.type_into("Username", "alice")
        app.type_into("Password", "first password")
        app.type_into("URL", "https://bank.example")
        app.type_into("One-time code (otpauth:// or base32)", SECRET)
        app.shot("02-editor-new-filled")
        app.click("Save")
        app.wait_gone("New entry", e2e.HEADING)

        # The detail screen shows the live code that oathtool computes.
        app.click("Bank, alice", e2e.LIST_ITEM)
        app.find("Bank", e2e.HEADING)
        expect_code_matches_oathtool(app)
        app.find("Password: ••••••••••••••", e2e.LABEL)
        app.shot("03-detail")
        app.click("Reveal")
        app.find("Password: first password", e2e.LABEL)

        # Edit: another user name and a generated password, which follows the sheet live.
        app.click("Edit entry")
        app.find("Edit entry", e2e.HEADING)
        app.find("This entry has a one-time code", e2e.LABEL)
        app.type_into("Username", "bob")
        app.click("Generator options")
        app.find("Generate password", e2e.HEADING)
        app.click("Regenerate")
        generated = app.find("Generated password", e2e.LABEL).description
        assert len(generated) == 20, f"generated {generated!r}"
        app.shot("04-generator-sheet")
        app.click("Apply")
        app.wait_gone("Generate password", e2e.HEADING)
        app.click("Save")
        app.wait_gone("Edit entry", e2e.HEADING)
        app.find("Username: bob", e2e.LABEL)
        # Still revealed from before the edit.
        app.find("Hide", e2e.BUTTON)
        app.find(f"Password: {generated}", e2e.LABEL)
        expect_code_matches_oathtool(app)
        app.shot("05-detail-edited")
        app.click("Copy password")
        e2e.expect_toast(app, "Password copied · clears in 30s")

        # Hidden while editing: the vault locks, and takes with it every secret the screens,
        # the clipboard and the draft held: typed, shown, copied, generated.
        app.click("Edit entry")
        app.find("Edit entry", e2e.HEADING)
        app.type_into("Notes", "typed before the lock")
        e2e.hide_and_restore(app)
        app.find("Master password", e2e.PASSWORD, timeout=30)
        e2e.expect_secrets_gone(app, [PASSWORD, "first password", generated, SECRET,
                                      "typed before the lock"])
        app.type_into("Master password", PASSWORD)
        app.click("Unlock")
        e2e.expect_unlocked(app)
        app.click("Bank, bob", e2e.LIST_ITEM)
        app.click("Edit entry")
        app.find("Edit entry", e2e.HEADING)
        # The draft was sealed at the lock and comes back with this vault's password.
        app.find("Restored your unsaved draft", e2e.LABEL)
        notes = app.find("Notes", e2e.TEXT)
        if e2e._safe(lambda: notes.queryText().getText(0, -1)) != "typed before the lock":
            raise e2e.E2EFailure("the restored draft lost the typed notes")
        app.shot("06-editor-after-the-lock")
        app.click("Discard")
        app.wait_gone("Restored your unsaved draft", e2e.LABEL)
        app.click("Back")
        app.find("Bank", e2e.HEADING)

        # Delete, after a cancelled first try.
        app.click("Delete entry")
        app.find("Delete entry?", e2e.HEADING)
        app.shot("07-delete-dialog")
        app.click("Cancel")
        app.wait_gone("Delete entry?", e2e.HEADING)
        app.click("Delete entry")
        app.click("Delete")
        app.wait_gone("Bank, bob", e2e.LIST_ITEM)
        app.shot("08-deleted")


e2e.run(main)
