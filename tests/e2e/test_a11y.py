"""Texts, keyboard and screen readers: the accessibility tree read as soon as the application is
on the bus, the keyboard through the unlock screen and the copy sheet with real keys, and the
file dialog in Spanish and dark. test_a11y_sweep.py walks every screen at 960 and 420 px."""

import os
import subprocess
import tempfile
import time

import pyatspi

import tessarn_e2e as e2e

PASSWORD = "a11y pw 7"


class EarlyReader(e2e.App):
    """Starts the application and reads its whole tree the moment it is on the accessibility
    bus, over and over while the first screen is built, as a screen reader that is already
    running does. No waiting for the first paint and no restart: the tree must come right."""

    def start(self, attempts=1):
        self.early_reads = 0
        os.makedirs(self.shots_dir, exist_ok=True)
        env = dict(os.environ)
        env.update({"LANG": "en_US.UTF-8", "LC_ALL": "en_US.UTF-8"})
        env.pop("LANGUAGE", None)
        if self.data_dir:
            env["XDG_DATA_HOME"] = self.data_dir
        self._start_portal()
        self.log_path = os.path.join(self.shots_dir, "app.log")
        self.proc = subprocess.Popen([self.exe], env=env, stdout=open(self.log_path, "wb"),
                                     stderr=subprocess.STDOUT)
        self.root = self._wait_for_application()
        deadline = time.monotonic() + 4
        while time.monotonic() < deadline:
            for node in self._walk(self.root):
                e2e._safe(lambda: (node.name, node.getRoleName(), node.getState()))
            self.early_reads += 1
        self.wait_for_window()
        return self


def unnamed_controls(app):
    """Showing buttons and fields that a screen reader would announce without a name."""
    bare = []
    for node in app.find_all(role=None):
        role = e2e._safe(lambda: node.getRole())
        if role in (e2e.BUTTON, e2e.ENTRY, e2e.TEXT) and not (e2e._safe(lambda: node.name) or
                                                             e2e._safe(lambda: node.description)):
            bare.append(e2e._safe(lambda: node.getRoleName()))
    return bare


def early_tree(data):
    with EarlyReader("a11y/early_tree", data_dir=data) as app:
        if app.early_reads < 2:
            raise e2e.E2EFailure(f"only {app.early_reads} reads before the first screen was up")
        # The first screen's controls, named and with their roles, without a restart.
        app.find("Unlock your vault", timeout=30)
        for name in ("Create new vault", "Open .kdbx file", "Import"):
            app.find(name, e2e.BUTTON, timeout=10)
        bare = unnamed_controls(app)
        if bare:
            raise e2e.E2EFailure(f"controls without a name: {bare}")
        app.shot("01-first-screen")


def focused(app, name):
    return any(e2e._safe(lambda: n.getState().contains(pyatspi.STATE_FOCUSED))
               for n in app.find_all(name, role=None))


def keyboard(data):
    with e2e.App("a11y/keyboard", data_dir=data) as app:
        app.click("Create new vault")
        app.type_into("Vault name", "Keys")
        app.type_into("Master password", PASSWORD)
        app.type_into("Confirm password", PASSWORD)
        app.key("Return")
        e2e.expect_unlocked(app)
        app.click("New entry")
        app.type_into("Title", "Bank")
        app.type_into("Username", "alice")
        app.click_node(app.find(role=e2e.PASSWORD))
        app.type("bank pass 1")
        app.click("Save")
        app.find("Bank, alice", e2e.LIST_ITEM)

        # The copy sheet from the keyboard: C on the selected row, Down to the password, Enter.
        app.click_node(app.find("Search entries…"))
        app.key("Down")
        app.key("c")
        app.find("Copy password")
        app.wait_until(lambda: focused(app, "Copy username"), "the first choice focused")
        app.key("Down")
        app.wait_until(lambda: focused(app, "Copy password"), "Down to the password")
        app.shot("01-copy-sheet-keyboard")
        app.key("Up")
        app.wait_until(lambda: focused(app, "Copy username"), "Up to the user name")
        app.key("Down", "Return")
        e2e.expect_toast(app, "Password copied · clears in 30s")
        app.wait_gone("Copy password", role=None)
        # The keyboard is back on the list: C opens the sheet again without a click. The focus
        # comes back once the sheet's closing ends, which a loaded machine can draw out: C is
        # pressed again while no sheet shows, never clicked.
        for attempt in range(4):
            app.key("c")
            try:
                app.find("Copy password", timeout=5)
                break
            except e2e.E2EFailure:
                if attempt == 3:
                    raise
        app.key("Escape")
        app.wait_gone("Copy password", role=None)

        restart_to_unlock(app)
        # Enter in the empty field: nothing happens, no wrong-password error.
        app.click_node(app.find("Master password", e2e.PASSWORD))
        app.key("Return")
        time.sleep(1.5)
        if e2e.error_text(app):
            raise e2e.E2EFailure(f"Enter in the empty field said {e2e.error_text(app)!r}")
        app.find("Unlock", e2e.BUTTON)
        app.type(PASSWORD)
        app.key("Return")
        e2e.expect_unlocked(app)


def restart_to_unlock(app):
    app.restart()
    app.find("Master password", e2e.PASSWORD, timeout=30)


def dialog_window(app):
    """The file dialog's own window: a mapped window of the process besides the main one."""
    main = app.window_id()
    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(app.proc.pid)],
                         capture_output=True, text=True)
    for wid in out.stdout.split():
        if wid != main and app._geometry(wid) and app._geometry(wid)[2] > 200:
            return wid
    return None


def mean_brightness(path):
    out = subprocess.run(["convert", path, "-colorspace", "Gray", "-format", "%[fx:mean]", "info:"],
                         capture_output=True, text=True)
    return float(out.stdout.strip() or 1)


def spanish_dark_dialog(data):
    with e2e.App("a11y/file_dialog_es_dark", scheme="dark", lang="es", data_dir=data) as app:
        app.click("Abrir archivo .kdbx")
        # Qt's own texts in Spanish, the application's title and filter too.
        app.wait_until(lambda: any("Elegir una bóveda" == (n.name or "")
                                   for n in app.find_all(role=e2e.DIALOG)), "the dialog's title")
        for label in ("Ver en:", "Nombre de fichero:", "Ficheros de tipo:"):
            app.find(label, e2e.LABEL, timeout=5)
        app.find("Bóveda de KeePass (*.kdbx)", role=None, contains=True, timeout=5)
        if app.find_all("Look in:", e2e.LABEL) or app.find_all("File name:", e2e.LABEL):
            raise e2e.E2EFailure("the file dialog still shows English texts")
        time.sleep(0.5)
        wid = dialog_window(app)
        if not wid:
            raise e2e.E2EFailure("no dialog window")
        x, y, w, h = app._geometry(wid)
        shot = os.path.join(app.shots_dir, "01-file-dialog.png")
        subprocess.run(["import", "-window", "root", "-crop", f"{w}x{h}+{x}+{y}", "+repage", shot],
                       check=False)
        brightness = mean_brightness(shot)
        if brightness > 0.4:
            raise e2e.E2EFailure(f"the file dialog is light in dark mode (mean {brightness:.2f})")
        app.key("Escape")
        app.find("Abrir archivo .kdbx", e2e.BUTTON)


TEXTS = {
    "Create new vault": "Crear nueva bóveda",
    "Vault name": "Nombre de la bóveda",
    "Master password": "Contraseña maestra",
    "Confirm password": "Confirmar contraseña",
    "Settings": "Ajustes",
    "Import entries (Bitwarden / CSV / XML)": "Importar entradas (Bitwarden / CSV / XML)",
    "Import failed: ": "Error al importar: ",
    "Forget this vault": "Olvidar esta bóveda",
    "Forget this vault?": "¿Olvidar esta bóveda?",
    "Use a different vault": "Usar otra bóveda",
    "Offline changes not synced": "Cambios sin conexión sin sincronizar",
    "Discard changes": "Descartar cambios",
    "Export a copy first": "Exportar primero una copia",
    "Unlock saved vault first": "Desbloquear primero la bóveda guardada",
}


def extents(node):
    return node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)


def expect_inside_window(app, node, margin=0):
    wx, wy, ww, wh = app.window_geometry()
    box = extents(node)
    if box.x < wx + margin or box.x + box.width > wx + ww - margin or box.width <= 0:
        raise e2e.E2EFailure(f"{node.name!r} runs out of the {ww} px window: "
                             f"{box.x - wx}..{box.x - wx + box.width}")


def narrow(scheme, lang, other_vault):
    """Dialogs, sheets and the failure toast at the minimum width (420 px)."""
    t = (lambda en: TEXTS[en] if lang == "es" else en)
    data = tempfile.mkdtemp(prefix="tessarn-e2e-data-")
    junk = os.path.join(data, "junk.json")
    with open(junk, "w", encoding="utf-8") as out:
        out.write("this is no export")
    with e2e.App(f"a11y/narrow_{lang}_{scheme}", scheme=scheme, lang=lang, data_dir=data) as app:
        app.resize(420, 680)
        app.click(t("Create new vault"))
        app.type_into(t("Vault name"), "Narrow")
        app.type_into(t("Master password"), PASSWORD)
        app.type_into(t("Confirm password"), PASSWORD)
        app.key("Return")
        e2e.expect_unlocked(app)

        # A failure toast: a sentence in the screen's language, an error mark, inside the window.
        app.click(t("Settings"))
        app.scroll_to(t("Import entries (Bitwarden / CSV / XML)"))
        app.click(t("Import entries (Bitwarden / CSV / XML)"))
        e2e.file_picker_choose(app, junk)
        toast = app.find(t("Import failed: "), role=e2e.ALERT, contains=True)
        if e2e._safe(lambda: toast.description) != "Error":
            raise e2e.E2EFailure("the failure toast does not carry the error mark")
        if "Exception" in toast.name or "KDBX" in toast.name:
            raise e2e.E2EFailure(f"developer text in the toast: {toast.name!r}")
        expect_inside_window(app, toast, margin=16)
        app.shot("01-failure-toast")
        app.key("Escape")

        # The dialogs of the unlock screen, with offline changes waiting to be pushed.
        with open(os.path.join(data, "Tessarn", "tessarn_pending_push"), "w") as mark:
            mark.write("1")
        app.restart()
        app.resize(420, 680)
        app.click(t("Forget this vault"))
        app.find(t("Forget this vault?"))
        app.shot("02-forget-dialog")
        app.key("Escape")
        app.wait_gone(t("Forget this vault?"))
        app.click(t("Use a different vault"))
        e2e.file_picker_choose(app, other_vault)
        app.type_into(t("Master password"), PASSWORD)
        app.key("Return")
        app.find(t("Offline changes not synced"))
        for name in ("Discard changes", "Unlock saved vault first"):
            expect_inside_window(app, app.find(t(name), e2e.BUTTON), margin=24)
        app.shot("03-pending-changes-dialog")
        # The keyboard starts on the safe choice and Tab goes round every choice.
        choices = ("Export a copy first", "Discard changes", "Unlock saved vault first")
        app.wait_until(lambda: focused(app, t("Unlock saved vault first")),
                       "the safe choice focused")
        reached = set()
        for _ in range(3 * len(choices)):
            app.key("Tab")
            time.sleep(0.3)
            reached |= {name for name in choices if focused(app, t(name))}
        if reached != set(choices):
            raise e2e.E2EFailure(f"Tab in the dialog reaches only {sorted(reached)}")
        while not focused(app, t("Unlock saved vault first")):
            app.key("Tab")
            time.sleep(0.3)
        app.key("Return")
        app.wait_gone(t("Offline changes not synced"))
        # The keyboard is back on the unlock screen.
        app.wait_until(lambda: focused(app, t("Master password")), "the password field focused")



def main():
    early_tree(tempfile.mkdtemp(prefix="tessarn-e2e-data-"))
    spanish_dark_dialog(tempfile.mkdtemp(prefix="tessarn-e2e-data-"))
    keyboard(tempfile.mkdtemp(prefix="tessarn-e2e-data-"))
    other = os.path.join(tempfile.mkdtemp(prefix="tessarn-e2e-files-"), "other.kdbx")
    subprocess.run(["keepassxc-cli", "db-create", "-q", "-t", "100", "-p", other],
                   input=f"{PASSWORD}\n{PASSWORD}\n", text=True, check=True)
    for scheme, lang in (("light", "en"), ("dark", "es")):
        narrow(scheme, lang, other)



e2e.run(main)
