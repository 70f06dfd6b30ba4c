"""The entry list: search, copy a password from the copy sheet and find the clipboard cleared 30
seconds later, and minimise the window to find the unlock screen on restore. The clipboard is
read back by pasting it into the search field: the password matches no entry, an empty clipboard
leaves every row."""

import time

import tessarn_e2e as e2e

PASSWORD = "correct horse 42"


def add_entry(app, title, username, password):
    app.click("New entry")
    app.find("New entry", e2e.HEADING)
    app.type_into("Title", title)
    app.type_into("Username", username)
    # The editor's password field exposes neither name nor description: it is the only one.
    app.click_node(app.find(role=e2e.PASSWORD))
    app.type(password)
    app.click("Save")
    app.wait_gone("New entry", e2e.HEADING)
    app.find(f"{title}, {username}", e2e.LIST_ITEM)


def search_for(app, text=None):
    """Types `text` into the search field, or pastes the clipboard when it is None."""
    app.click_node(app.find("Search entries…"))
    app.key("ctrl+a", "BackSpace")
    if text is None:
        app.key("ctrl+v")
    else:
        app.type(text)
    time.sleep(0.5)


def main():
    with e2e.App("list") as app:
        app.find("Unlock your vault")
        e2e.create_vault(app, "Personal", PASSWORD)
        app.find("No entries yet")
        app.shot("01-empty")

        add_entry(app, "Bank", "alice", "bank pass 1")
        add_entry(app, "Mail", "alice@example.org", "mail pass 2")
        app.find("Tessarn, Personal · 2 entries", e2e.HEADING)
        app.shot("02-rows")

        # Search: every keystroke asks the core; the other row goes.
        search_for(app, "ban")
        app.wait_gone("Mail, alice@example.org", e2e.LIST_ITEM)
        app.find("Bank, alice", e2e.LIST_ITEM)
        app.shot("03-search")
        search_for(app, "zzz")
        app.find("No entries match")
        search_for(app, "")
        app.find("Mail, alice@example.org", e2e.LIST_ITEM)

        # Copy the password of the first row from its copy sheet.
        app.click_node(app.find_all("Copy…", e2e.BUTTON)[0])
        app.find("Copy password")
        app.shot("04-copy-sheet")
        app.click("Copy password", role=None)
        copied_at = time.monotonic()
        search_for(app)  # the password matches no entry
        app.find("No entries match")
        app.shot("05-password-pasted")

        # 30 seconds later the clipboard is empty: pasting leaves every row.
        time.sleep(max(0.0, 31.5 - (time.monotonic() - copied_at)))
        search_for(app)
        app.find("Bank, alice", e2e.LIST_ITEM)
        app.find("Mail, alice@example.org", e2e.LIST_ITEM)
        app.shot("06-clipboard-cleared")

        # Minimised, the vault locks; restored, the unlock screen asks for the password.
        e2e.hide_and_restore(app)
        app.find("Master password", e2e.PASSWORD, timeout=30)
        app.wait_gone("Bank, alice", e2e.LIST_ITEM)
        app.shot("07-unlock-after-restore")


e2e.run(main)
