"""Screen readers and the keyboard on every screen, at one window width (TESSARN_E2E_WIDTH, 960
or 420 px): every password field is named and gives out only its mask (in the tree and in the
text events the bus carries), every dialog's warning is its description and a text in the tree
and the keyboard starts on its safe choice, and Tab reaches every enabled button and link of
every screen (the first screen, create, the list, the editor, the detail screen, settings, the
unlock screen)."""

import os
import tempfile
import time

import pyatspi
from gi.repository import GLib

import tessarn_e2e as e2e


def focused(app, name):
    return any(e2e._safe(lambda: n.getState().contains(pyatspi.STATE_FOCUSED))
               for n in app.find_all(name, role=None))


LINK = pyatspi.ROLE_LINK
RADIO = pyatspi.ROLE_RADIO_BUTTON


def pump(seconds):
    """Lets the accessibility bus deliver the events it holds for this process."""
    context = GLib.MainContext.default()
    end = time.monotonic() + seconds
    while True:
        while context.iteration(False):
            pass
        if time.monotonic() >= end:
            return
        time.sleep(0.03)


class BusWatch:
    """What the application tells every program on the accessibility bus: which control takes
    the keyboard focus, and the text of every text change."""

    def __init__(self):
        self.focused = []
        self.texts = []
        pyatspi.Registry.registerEventListener(self._focus, "object:state-changed:focused")
        pyatspi.Registry.registerEventListener(self._text, "object:text-changed")

    def _focus(self, event):
        if event.detail1:
            self.focused.append((e2e._safe(lambda: event.source.getRole()),
                                 e2e._safe(lambda: event.source.name, "") or ""))

    def _text(self, event):
        self.texts.append(str(event.any_data or ""))

    def close(self):
        pyatspi.Registry.deregisterEventListener(self._focus, "object:state-changed:focused")
        pyatspi.Registry.deregisterEventListener(self._text, "object:text-changed")


def expect_passwords_masked(app, where, typed=()):
    """Every password field on the screen has a name and gives out only its mask."""
    nodes = app.find_all(role=e2e.PASSWORD)
    for node in nodes:
        name = e2e._safe(lambda: node.name, "")
        text = e2e._safe(lambda: node.queryText().getText(0, -1), "")
        if not name:
            raise e2e.E2EFailure(f"{where}: a password field without a name")
        if text.replace("\u2022", ""):
            raise e2e.E2EFailure(f"{where}: the password field {name!r} gives out {text!r}")
    for secret in typed:
        for node in app.find_all(role=None):
            for value in (e2e._safe(lambda: node.name, ""), e2e._safe(lambda: node.description, "")):
                if value and secret in value:
                    raise e2e.E2EFailure(f"{where}: {secret!r} is readable in the tree")
    return len(nodes)


def expect_dialog(app, title, message_part, safe_choice):
    """The dialog carries its warning as its description and as a text of its own, and the
    keyboard starts on the safe choice."""
    dialog = app.find(title, e2e.DIALOG)
    description = e2e._safe(lambda: dialog.description, "") or ""
    if message_part not in description:
        raise e2e.E2EFailure(f"the dialog {title!r} describes itself as {description!r}")
    if not (app.find_all(description, e2e.LABEL) or app.find_all(description, e2e.STATIC)):
        raise e2e.E2EFailure(f"the warning of {title!r} is no text in the tree")
    pump(0.3)
    app.wait_until(lambda: focused(app, safe_choice), f"{safe_choice!r} focused in {title!r}")


def tab_through(app, watch, wanted, where, limit=None):
    """Presses Tab until every control of `wanted` (names) had the focus; fails naming those
    it never reached."""
    pump(0.3)
    watch.focused.clear()
    missing = set(wanted)
    limit = limit or len(wanted) * 2 + 12
    for _ in range(limit):
        app.key("Tab")
        pump(0.12)
        missing -= {name for _, name in watch.focused}
        if not missing:
            return
    raise e2e.E2EFailure(f"{where}: Tab never reaches {sorted(missing)}; it visits "
                         f"{[name for _, name in watch.focused][:40]}")


def reachable_controls(app, skip=()):
    """The names of the showing buttons and links a keyboard user must reach."""
    names = []
    for role in (e2e.BUTTON, LINK, RADIO):
        for node in app.find_all(role=role):
            name = e2e._safe(lambda: node.name, "")
            if name and name not in skip and app.is_enabled(node) and name not in names:
                names.append(name)
    return names


def sweep(width):
    """Every screen at one width: passwords, dialogs and the Tab order."""
    data = tempfile.mkdtemp(prefix="tessarn-e2e-data-")
    pw = "sweep pw 9"
    with e2e.App(f"a11y/sweep_{width}", data_dir=data) as app:
        app.resize(width, 760)
        watch = BusWatch()
        try:
            # The first screen.
            app.find("Open .kdbx file", e2e.BUTTON)
            tab_through(app, watch, reachable_controls(app), "first screen")
            # Create: both password fields named and masked, in the tree and in the text events.
            app.click("Create new vault")
            app.type_into("Vault name", "Sweep")
            app.type_into("Master password", pw)
            app.type_into("Confirm password", pw)
            pump(0.5)
            if expect_passwords_masked(app, "create", [pw]) != 2:
                raise e2e.E2EFailure("create: not two password fields")
            if not any("\u2022" in t for t in watch.texts):
                raise e2e.E2EFailure("create: no text event of the password fields")
            if any(pw in t for t in watch.texts):
                raise e2e.E2EFailure("create: a text event carries the typed password")
            tab_through(app, watch, reachable_controls(app), "create")
            app.shot("01-create")
            app.click("Create vault")
            e2e.expect_unlocked(app)

            # The list.
            app.find("Lock vault", e2e.BUTTON)
            tab_through(app, watch, reachable_controls(app), "list")

            # The editor: the password named and masked, then shown on request.
            app.click("New entry")
            app.find("New entry", e2e.HEADING)
            app.type_into("Title", "Swept")
            app.type_into("Password", "entry secret 4")
            expect_passwords_masked(app, "editor", ["entry secret 4"])
            tab_through(app, watch, reachable_controls(app), "editor")
            app.shot("02-editor")
            app.click("Back")
            expect_dialog(app, "Discard unsaved changes?", "changes that are not saved",
                          "Keep editing")
            app.shot("03-discard-dialog")
            app.key("Escape")
            app.wait_gone("Discard unsaved changes?", e2e.DIALOG)
            app.click("Save")
            app.wait_gone("New entry", e2e.HEADING)
            # Two copies of one account (same site, same user name) for the duplicates screens.
            for title, password in (("Twin A", "twin-pass-a"), ("Twin B", "twin-pass-b")):
                app.click("New entry")
                app.find("New entry", e2e.HEADING)
                app.type_into("Title", title)
                app.type_into("Username", "twin")
                app.type_into("Password", password)
                app.type_into("URL", "https://twin.example")
                app.click("Save")
                app.wait_gone("New entry", e2e.HEADING)

            # The detail screen and its delete question.
            app.click("Swept", e2e.LIST_ITEM, contains=True)
            app.find("Swept", e2e.HEADING)
            tab_through(app, watch, reachable_controls(app), "detail")
            app.click("Delete entry")
            expect_dialog(app, "Delete entry?", "", "Cancel")
            app.key("Escape")
            app.wait_gone("Delete entry?", e2e.DIALOG)
            # The keyboard is back on the screen: Esc leaves it.
            app.key("Escape")
            app.wait_gone("Swept", e2e.HEADING)
            time.sleep(0.5)

            # Settings, down to the privacy policy, and the master-password dialog.
            app.click("Settings")
            try:
                app.find("Settings", e2e.HEADING, timeout=4)
            except e2e.E2EFailure:
                # The press that closes a tooltip left behind by the detail screen's button
                # is taken by Qt Quick 6.4's overlay.
                app.click("Settings")
                app.find("Settings", e2e.HEADING)
            tab_through(app, watch, reachable_controls(app) + ["Privacy policy"], "settings")
            app.scroll_to("Change master password", e2e.BUTTON)
            app.click("Change master password")
            app.find("Change master password", e2e.DIALOG)
            app.type_into("Current password", pw)
            app.type_into("New password", "next pw 8")
            if expect_passwords_masked(app, "change password", [pw, "next pw 8"]) != 3:
                raise e2e.E2EFailure("change password: not three password fields")
            app.shot("04-change-password")
            app.key("Escape")
            app.wait_gone("Change master password", e2e.DIALOG)

            # A duplicate group: Tab reaches its choices and "Merge 2 copies", End scrolls to it,
            # Enter merges.
            app.scroll_to("Merge duplicate accounts", e2e.BUTTON)
            app.click("Merge duplicate accounts")
            app.find("Duplicates", e2e.HEADING)
            app.click(" · twin, 2 copies", role=None, contains=True)
            app.find("Choose what to keep", e2e.HEADING)
            app.click("Show")
            for prefix in ("Twin A, ", "twin-pass-a, "):
                radio = [n for n in app.find_all(role=RADIO, showing=False)
                         if (n.name or "").startswith(prefix)][0]
                app.click_node(app.scroll_to(radio.name, RADIO))
            app.wait_until(lambda: app.find_all("Merge 2 copies", e2e.BUTTON, showing=False),
                           "the merge button")
            app.key("Home")
            tab_through(app, watch, reachable_controls(app) + ["Merge 2 copies"], "group merge")
            if not focused(app, "Merge 2 copies"):
                tab_through(app, watch, ["Merge 2 copies"], "group merge, to the button")
            app.shot("05-group-merge-keyboard")
            app.key("Return")
            app.find("All duplicates merged ✨", timeout=60)
            app.key("Escape")
            app.find("Settings", e2e.HEADING)
            app.key("Escape")
            app.wait_gone("Settings", e2e.HEADING)
            time.sleep(0.5)

            # Locked: the unlock screen and its forget question.
            app.click("Lock vault")
            app.find("Master password", e2e.PASSWORD, timeout=30)
            app.type_into("Master password", "wrong one")
            expect_passwords_masked(app, "unlock", ["wrong one"])
            tab_through(app, watch, reachable_controls(app), "unlock")
            app.click("Forget this vault")
            expect_dialog(app, "Forget this vault?", "", "Cancel")
            app.shot("06-forget-dialog")
            app.key("Escape")
            app.wait_gone("Forget this vault?", e2e.DIALOG)
        finally:
            watch.close()


def main():
    sweep(int(os.environ.get("TESSARN_E2E_WIDTH", "960")))


e2e.run(main)
