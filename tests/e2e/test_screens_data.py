"""What the screens must never lose, each checked on disk with keepassxc-cli, at the narrowest
window (420 px) with a screenshot of every question: the editor asks before dropping typed
changes; a vault that exists only here is replaced or forgotten only after asking, and its
export comes first; the editor and detail screen take 100 KB of notes; "Choose file" on the
missing-file banner refuses another vault's file and links nothing. Runs once per language
(TESSARN_E2E_LANG)."""

import os
import shutil
import subprocess
import tempfile
import time

import tessarn_e2e as e2e

PASSWORD = "only here 1"
NOTES_END = "END OF THE LONG NOTES"


def make_vault(path, titles, notes=None):
    subprocess.run(["keepassxc-cli", "db-create", "-q", "-t", "100", "-p", path],
                   input=f"{PASSWORD}\n{PASSWORD}\n", text=True, check=True)
    for title in titles:
        extra = ["--notes", notes] if notes and title == "Long notes" else []
        subprocess.run(["keepassxc-cli", "add", "-q", *extra, path, title],
                       input=PASSWORD + "\n", text=True, check=True)


def expect_titles(path, titles, what):
    got = e2e.kp_titles(path, PASSWORD)
    if got != sorted(titles):
        raise e2e.E2EFailure(f"{what}: keepassxc-cli lists {got}, expected {sorted(titles)}")


def cancel_file_dialog(app):
    app.wait_until(lambda: app.find_all("File name:", role=e2e.LABEL, contains=True) or
                   app.find_all("Nombre de archivo:", role=e2e.LABEL, contains=True),
                   "the file dialog")
    time.sleep(0.4)
    app.click("Cancel")
    time.sleep(0.5)


def click_lowest(app, name):
    """Clicks the lowest showing button of that name (a dialog's, not the bar's above it)."""
    nodes = app.find_all(name, e2e.BUTTON)
    if not nodes:
        raise e2e.E2EFailure(f"no button {name!r}")
    app.click_node(max(nodes, key=lambda n: app.center(n)[1]))


def only_copy(app, t, local, folder):
    """A created vault (no linked file): the editor's question, then replacing and forgetting."""
    app.find(t("Unlock your vault", "Desbloquea tu bóveda"))
    app.click(t("Create new vault", "Crear nueva bóveda"))
    app.type_into(t("Vault name", "Nombre de la bóveda"), "Solo")
    app.type_into(t("Master password", "Contraseña maestra"), PASSWORD)
    app.type_into(t("Confirm password", "Confirmar contraseña"), PASSWORD)
    app.click(t("Create vault", "Crear bóveda"))
    e2e.expect_unlocked(app)

    # Escape in the editor with typed changes asks; Keep editing stays, Save saves.
    app.click(t("New entry", "Nueva entrada"))
    app.type_into(t("Title", "Título"), "Bank")
    app.key("Escape")
    app.find(t("Discard unsaved changes?", "¿Descartar los cambios sin guardar?"))
    app.shot("01-editor-unsaved-changes")
    app.click(t("Keep editing", "Seguir editando"))
    app.wait_gone(t("Discard unsaved changes?", "¿Descartar los cambios sin guardar?"))
    app.find(t("New entry", "Nueva entrada"), e2e.HEADING)
    app.click(t("Back", "Atrás"))
    app.find(t("Discard unsaved changes?", "¿Descartar los cambios sin guardar?"))
    click_lowest(app, t("Save", "Guardar"))
    app.find("Bank, ", e2e.LIST_ITEM, contains=True, timeout=30)
    app.wait_until(lambda: e2e.kp_titles(local, PASSWORD) == ["Bank"], "Bank in the local copy")

    # Replacing the only copy asks; keeping it keeps it.
    app.click(t("Lock vault", "Bloquear bóveda"))
    app.find(t("Welcome back", "Bienvenido de nuevo"), timeout=30)
    app.click(t("Use a different vault", "Usar otra bóveda"))
    cancel_file_dialog(app)
    app.click(t("Create new vault", "Crear nueva bóveda"))
    app.type_into(t("Master password", "Contraseña maestra"), "new vault pw")
    app.type_into(t("Confirm password", "Confirmar contraseña"), "new vault pw")
    app.click(t("Create vault", "Crear bóveda"))
    app.find(t("Replace the saved vault?", "¿Reemplazar la bóveda guardada?"))
    app.shot("02-replace-only-copy")
    app.click(t("Keep saved vault", "Conservar la bóveda guardada"))
    app.find(t("Welcome back", "Bienvenido de nuevo"))
    expect_titles(local, ["Bank"], "the saved vault after Keep")

    # Forgetting it says it deletes the vault for good; the export comes first.
    app.click(t("Forget this vault", "Olvidar esta bóveda"))
    app.find(t("Delete for good", "Borrar para siempre"))
    app.shot("03-forget-only-copy")
    exported = os.path.join(folder, "kept-" + app.lang + ".kdbx")
    app.click(t("Export a copy first", "Exportar primero una copia"))
    e2e.file_picker_choose(app, exported)
    app.find(t("Unlock your vault", "Desbloquea tu bóveda"), timeout=30)
    expect_titles(exported, ["Bank"], "the export made before forgetting")
    if os.path.exists(local):
        raise e2e.E2EFailure("the local copy outlived Forget")


def linked_file(app, t, local, folder):
    """A linked vault with 100 KB of notes, then its file goes away and another one is chosen."""
    linked = os.path.join(folder, "linked.kdbx")
    other = os.path.join(folder, "other.kdbx")
    notes = "".join(f"line {n} of the notes\n" for n in range(5000)) + NOTES_END
    make_vault(linked, ["Mail", "Long notes"], notes)
    make_vault(other, ["Stranger"])

    app.click(t("Open .kdbx file", "Abrir archivo .kdbx"))
    e2e.file_picker_choose(app, linked)
    app.type_into(t("Master password", "Contraseña maestra"), PASSWORD)
    app.key("Return")
    e2e.expect_unlocked(app)

    # The detail screen shows the notes whole; the editor scrolls them with the caret in sight.
    app.click("Long notes, ", e2e.LIST_ITEM, contains=True)
    notes_label = app.find(t("Notes", "Notas") + ": ", e2e.LABEL, contains=True)
    if not notes_label.name.endswith(NOTES_END):
        raise e2e.E2EFailure("the detail screen cut the notes")
    app.shot("04-detail-long-notes")
    app.click(t("Edit entry", "Editar entrada"))
    app.find(t("Edit entry", "Editar entrada"), e2e.HEADING)
    # The notes field is taller than the window: Tab into it from the field above.
    app.type_into(t("One-time code (leave blank to keep current)",
                    "Código de un solo uso (deja en blanco para conservar el actual)"), "",
                  clear=False)
    app.key("Tab")
    app.key("ctrl+End")
    time.sleep(0.5)
    app.shot("05-editor-long-notes-end")
    # Nothing typed: Back leaves without a question.
    app.click(t("Back", "Atrás"))
    app.wait_gone(t("Edit entry", "Editar entrada"), e2e.HEADING)
    app.click(t("Back", "Atrás"))

    # The linked file goes away; "Choose file" refuses another vault and links nothing.
    moved = os.path.join(folder, "moved.kdbx")
    shutil.move(linked, moved)
    app.click(t("Refresh from cloud", "Actualizar desde la nube"))
    banner = app.find(t("Vault file is missing or was moved",
                        "El archivo de la bóveda falta o fue movido"), timeout=30)
    # The refresh button's tooltip would take the click meant for the banner's button.
    e2e._move_pointer(*app.center(banner))
    time.sleep(1.0)
    before = e2e.kp_titles(local, PASSWORD)
    app.click(t("Choose file", "Elegir archivo"))
    e2e.file_picker_choose(app, other)
    app.find(t("\"other.kdbx\" is another vault — not linked",
               "\"other.kdbx\" es otra bóveda — no se vinculó"), timeout=30)
    app.shot("06-choose-file-other-vault")
    expect_titles(other, ["Stranger"], "the other vault's file")
    expect_titles(local, before, "the local copy after a refused file")
    app.find(t("Vault file is missing or was moved", "El archivo de la bóveda falta o fue movido"))

    # Its own file, moved, is accepted.
    app.click(t("Choose file", "Elegir archivo"))
    e2e.file_picker_choose(app, moved)
    app.find(t("Vault re-linked to \"moved.kdbx\"", "Bóveda vinculada de nuevo a \"moved.kdbx\""),
             timeout=30)
    app.wait_gone(t("Vault file is missing or was moved",
                    "El archivo de la bóveda falta o fue movido"), timeout=30)
    expect_titles(moved, ["Long notes", "Mail"], "the re-linked file")


def main():
    folder = tempfile.mkdtemp(prefix="tessarn-e2e-files-")
    data = tempfile.mkdtemp(prefix="tessarn-e2e-data-")
    lang = os.environ.get("TESSARN_E2E_LANG", "en")
    t = (lambda en, es: es if lang == "es" else en)
    with e2e.App(f"screens_data.{lang}", lang=lang, data_dir=data) as app:
        app.resize(420, 760)
        local = os.path.join(e2e.data_folder(app), "tessarn_persisted.kdbx")
        only_copy(app, t, local, folder)
        linked_file(app, t, local, folder)


e2e.run(main)
