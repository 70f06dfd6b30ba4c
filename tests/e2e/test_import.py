"""Import a CSV export into a new vault, forget that vault, then import a Bitwarden export."""

import os
import tempfile

import tessarn_e2e as e2e

CSV = "name,url,username,password\nGitHub,https://github.com,alice,pw1\nMail,,alice@example.org,pw2\n"
BITWARDEN = """{"encrypted": false, "folders": [{"id": "f1", "name": "Work"}],
 "items": [{"type": 1, "name": "Bank", "folderId": "f1",
            "login": {"username": "bob", "password": "pw3",
                      "uris": [{"uri": "https://bank.example"}]}},
           {"type": 1, "name": "Shop", "folderId": null,
            "login": {"username": "bob", "password": "pw4", "totp": "JBSWY3DPEHPK3PXP"}}]}
"""


def write(folder, name, text):
    path = os.path.join(folder, name)
    with open(path, "w", encoding="utf-8") as out:
        out.write(text)
    return path


def import_file(app, path, shot_prefix):
    app.click("Import")
    app.find("Import to a new vault")
    app.click("Choose export file (.json / .csv / .xml)")
    e2e.file_picker_choose(app, path)
    app.find(os.path.basename(path), e2e.BUTTON)
    app.type_into("Master password", "imported pw")
    app.type_into("Confirm password", "imported pw")
    app.shot(f"{shot_prefix}-form")
    app.click("Import & create vault")
    app.find("Import complete", timeout=60)
    app.shot(f"{shot_prefix}-summary")


def main():
    folder = tempfile.mkdtemp(prefix="tessarn-e2e-files-")
    csv = write(folder, "export.csv", CSV)
    bitwarden = write(folder, "bitwarden_export.json", BITWARDEN)
    with e2e.App("import") as app:
        import_file(app, csv, "01-csv")
        app.find("Detected: CSV")
        app.find("Entries: 2")
        app.find("With password: 2")
        app.click("Done")
        e2e.expect_unlocked(app)

        # The vault got its name from the file.
        app.restart()
        app.find("Unlock “Saved vault”")
        app.click("Forget this vault")
        app.find("Forget this vault?")
        app.shot("02-forget-dialog")
        # The imported vault has no linked file: forgetting deletes it for good.
        app.click("Delete for good")
        app.find("Unlock your vault")

        import_file(app, bitwarden, "03-bitwarden")
        app.find("Detected: Bitwarden JSON")
        app.find("Entries: 2")
        app.find("Folders: 1")
        app.find("With one-time code: 1")
        app.key("Escape")  # Esc closes the summary as Done does
        e2e.expect_unlocked(app)


e2e.run(main)
