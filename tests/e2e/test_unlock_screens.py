"""Every state of the unlock screen, in light and dark, English and Spanish, saved as screenshots;
on the way it checks that adopting another vault while offline changes wait to be pushed asks
first, and that going back to the saved vault keeps them."""

import os
import subprocess
import tempfile

import tessarn_e2e as e2e

PASSWORD = "screens pw 1"

TEXTS = {
    "Unlock your vault": "Desbloquea tu bóveda",
    "Create new vault": "Crear nueva bóveda",
    "Import": "Importar",
    "Choose export file (.json / .csv / .xml)": "Elegir archivo de exportación (.json / .csv / .xml)",
    "Back to unlock": "Volver a desbloquear",
    "Open .kdbx file": "Abrir archivo .kdbx",
    "Master password": "Contraseña maestra",
    "Confirm password": "Confirmar contraseña",
    "Create vault": "Crear bóveda",
    "Unlock": "Desbloquear",
    "Welcome back": "Bienvenido de nuevo",
    "Forget this vault": "Olvidar esta bóveda",
    "Forget this vault?": "¿Olvidar esta bóveda?",
    "Cancel": "Cancelar",
    "Forget": "Olvidar",
    "Delete for good": "Borrar para siempre",
    "Use a different vault": "Usar otra bóveda",
    "Offline changes not synced": "Cambios sin conexión sin sincronizar",
    "Unlock saved vault first": "Desbloquear primero la bóveda guardada",
    "Import & create vault": "Importar y crear bóveda",
    "Import complete": "Importación completa",
    "Done": "Listo",
    "Passwords don't match": "Las contraseñas no coinciden",
    "Wrong master password — try again": "Contraseña maestra incorrecta — inténtalo de nuevo",
}


def make_vault(path):
    subprocess.run(["keepassxc-cli", "db-create", "-q", "-t", "100", "-p", path],
                   input=f"{PASSWORD}\n{PASSWORD}\n", text=True, check=True)


def states(scheme, lang, files):
    t = (lambda en: TEXTS[en] if lang == "es" else en)
    data = tempfile.mkdtemp(prefix="tessarn-e2e-data-")
    with e2e.App(f"unlock_screens/{scheme}-{lang}", scheme=scheme, lang=lang, data_dir=data) as app:
        app.find(t("Unlock your vault"))
        app.shot("01-no-vault")
        app.resize(420, 680)
        app.shot("02-no-vault-narrow")
        app.resize(960, 680)

        app.click(t("Create new vault"))
        app.type_into(t("Master password"), "a")
        app.type_into(t("Confirm password"), "b")
        app.click(t("Create vault"))
        app.wait_until(lambda: e2e.error_text(app) == t("Passwords don't match"), "the error")
        app.shot("03-create-error")
        app.click(t("Back to unlock"))

        app.click(t("Import"))
        app.shot("04-import-empty")
        app.click(t("Choose export file (.json / .csv / .xml)"))
        e2e.file_picker_choose(app, files["csv"])
        app.find("export.csv", e2e.BUTTON)
        app.shot("05-import-file-chosen")
        app.click(t("Back to unlock"))

        app.click(t("Open .kdbx file"))
        e2e.file_picker_choose(app, files["saved"])
        app.find("saved.kdbx", contains=True)
        app.shot("06-picked-file")
        app.type_into(t("Master password"), "wrong")
        app.key("Return")
        app.wait_until(lambda: e2e.error_text(app) == t("Wrong master password — try again"),
                       "the wrong-password error", 60)
        app.shot("07-wrong-password")
        app.type_into(t("Master password"), PASSWORD)
        app.key("Return")
        e2e.expect_unlocked(app)

        # Offline changes wait to be pushed to the linked file.
        with open(os.path.join(data, "Tessarn", "tessarn_pending_push"), "w") as mark:
            mark.write("1")
        app.restart()
        app.find(t("Welcome back"))
        app.find("Files")
        app.shot("08-saved-vault")

        app.click(t("Forget this vault"))
        app.find(t("Forget this vault?"))
        app.shot("09-forget-dialog")
        app.key("Escape")
        app.wait_gone(t("Forget this vault?"))

        app.click(t("Use a different vault"))
        e2e.file_picker_choose(app, files["other"])
        app.type_into(t("Master password"), PASSWORD)
        app.key("Return")
        app.find(t("Offline changes not synced"))
        app.shot("10-pending-changes-dialog")
        app.click(t("Unlock saved vault first"))
        app.wait_gone(t("Offline changes not synced"))
        app.find("saved.kdbx", contains=True)
        assert os.path.exists(os.path.join(data, "Tessarn", "tessarn_pending_push")), \
            "the offline changes were dropped"
        app.shot("11-back-to-saved-vault")

        app.click(t("Forget this vault"))
        # The offline changes are still waiting: forgetting now deletes them for good.
        app.click(t("Delete for good"))
        app.find(t("Unlock your vault"))
        app.click(t("Import"))
        app.click(t("Choose export file (.json / .csv / .xml)"))
        e2e.file_picker_choose(app, files["csv"])
        app.type_into(t("Master password"), PASSWORD)
        app.type_into(t("Confirm password"), PASSWORD)
        app.click(t("Import & create vault"))
        app.find(t("Import complete"), timeout=60)
        app.shot("12-import-summary")
        app.click(t("Done"))
        e2e.expect_unlocked(app)


def main():
    folder = tempfile.mkdtemp(prefix="tessarn-e2e-files-")
    files = {"saved": os.path.join(folder, "saved.kdbx"),
             "other": os.path.join(folder, "other.kdbx"),
             "csv": os.path.join(folder, "export.csv")}
    make_vault(files["saved"])
    make_vault(files["other"])
    with open(files["csv"], "w", encoding="utf-8") as out:
        out.write("name,url,username,password\nGitHub,https://github.com,alice,pw1\n")
    variants = os.environ.get("TESSARN_E2E_VARIANTS", "light-en dark-en light-es dark-es").split()
    for variant in variants:
        scheme, lang = variant.split("-")
        states(scheme, lang, files)


e2e.run(main)
