"""Vaults whose master key holds a key file: keepassxc-cli writes one with each kind of key file
(XML 2.0 it generates itself, XML 1.0, 32 raw bytes, 64 hex digits, any other file, which is
hashed), with and without a password, and the third-party fixtures add theirs; each is opened
through "Open .kdbx file" and the "Key file" row. A wrong key file and a missing one are told in
sentences; the key file's path is remembered and preselected at the next start."""

import base64
import os
import subprocess
import tempfile

import tessarn_e2e as e2e

PASSWORD = "from keepassxc"


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)
    return path


def make_vault(path, key_file, password):
    """A vault keepassxc-cli creates with the key file (it writes an XML 2.0 one when the file
    does not exist) and, when given, a password; with one entry."""
    create = ["keepassxc-cli", "db-create", "-q", "-t", "100", "--set-key-file", key_file]
    if password is not None:
        create.append("-p")
    stdin = f"{password}\n{password}\n" if password is not None else ""
    subprocess.run(create + [path], input=stdin, text=True, check=True, capture_output=True)
    add = ["keepassxc-cli", "add", "-q", "-k", key_file, "-u", "alice"]
    if password is None:
        add.append("--no-password")
    subprocess.run(add + [path, "Keyed " + os.path.basename(path)],
                   input=f"{password}\n" if password is not None else "", text=True, check=True,
                   capture_output=True)
    assert e2e.kp_cli("ls", "-q", *(["--no-password"] if password is None else []), "-k",
                      key_file, path, stdin=f"{password or ''}\n").strip()
    return path


def open_with_key_file(app, vault, key_file, password, step, title=None):
    """From the unlock screen with no vault or the saved one: picks the vault file, chooses the
    key file, types the password (if any) and unlocks."""
    if app.exists("Use a different vault"):
        app.click("Use a different vault")
    else:
        app.click("Open .kdbx file")
    e2e.file_picker_choose(app, vault)
    app.find(f"Unlock “{os.path.basename(vault)}”")
    # The password first: after the file dialog the window under Xvfb (no window manager) takes
    # no typing until it is activated again.
    if password:
        app.type_into("Master password", password)
    if app.exists("Clear key file"):
        app.click("Clear key file")
    app.click("Choose key file…")
    e2e.file_picker_choose(app, key_file)
    app.find("Key file: " + os.path.basename(key_file))
    app.shot(step)
    app.click("Unlock")
    e2e.expect_unlocked(app)
    if title:
        app.find(title, contains=True)


def main():
    folder = tempfile.mkdtemp(prefix="tessarn-e2e-keys-")
    keys = {
        "xml2": os.path.join(folder, "generated.keyx"),  # keepassxc-cli writes it
        "xml1": write(os.path.join(folder, "v1.key"), (
            b'<?xml version="1.0" encoding="utf-8"?>\n<KeyFile><Meta><Version>1.00</Version>'
            b'</Meta><Key><Data>' + base64.b64encode(os.urandom(32)) + b'</Data></Key></KeyFile>')),
        "bin32": write(os.path.join(folder, "raw32.key"), os.urandom(32)),
        "hex64": write(os.path.join(folder, "hex64.key"), os.urandom(32).hex().encode()),
        "other": write(os.path.join(folder, "photo.jpg"), os.urandom(3000)),
    }
    vaults = [
        (make_vault(os.path.join(folder, "xml2.kdbx"), keys["xml2"], PASSWORD), keys["xml2"], PASSWORD),
        (make_vault(os.path.join(folder, "xml1.kdbx"), keys["xml1"], None), keys["xml1"], None),
        (make_vault(os.path.join(folder, "bin32.kdbx"), keys["bin32"], PASSWORD), keys["bin32"], PASSWORD),
        (make_vault(os.path.join(folder, "hex64.kdbx"), keys["hex64"], None), keys["hex64"], None),
        (make_vault(os.path.join(folder, "other.kdbx"), keys["other"], PASSWORD), keys["other"], PASSWORD),
    ]
    # The third-party fixtures first (copies: a vault opened here is written back), then the
    # vaults keepassxc-cli made; the last one opened is other.kdbx.
    fixtures = e2e.fixtures_dir()
    if fixtures and os.path.isdir(fixtures):
        for vault, key_file, password in [
                ("kdbxweb/KeyV2.kdbx", "kdbxweb/KeyV2.keyx", None),
                ("pykeepass/test4_hex.kdbx", "pykeepass/test4_hex.key", "password")]:
            copy = os.path.join(folder, os.path.basename(vault))
            with open(os.path.join(fixtures, vault), "rb") as f:
                write(copy, f.read())
            vaults.insert(0, (copy, os.path.join(fixtures, key_file), password))
    else:
        print(f"fixtures skipped: no folder {fixtures}")
    with e2e.App("key_files") as app:
        for i, (vault, key_file, password) in enumerate(vaults):
            made_here = os.path.dirname(key_file) == folder
            open_with_key_file(app, vault, key_file, password,
                               f"{i + 1:02d}-{os.path.basename(vault)}",
                               f"Keyed {os.path.basename(vault)}" if made_here else None)
            app.click("Lock vault")
            app.find("Welcome back")

        # The last vault opened was other.kdbx: its key file is preselected after a restart.
        app.restart()
        app.find("Key file: photo.jpg")
        app.shot("20-preselected")

        # A wrong key file: a sentence, never "Wrong master password".
        app.type_into("Master password", PASSWORD)
        app.click("Key file: photo.jpg")
        e2e.file_picker_choose(app, keys["bin32"])
        app.find("Key file: raw32.key")
        app.click("Unlock")
        app.wait_until(lambda: e2e.error_text(app) ==
                       "The master password and the key file “raw32.key” do not open this vault. "
                       "Check both and try again.", "the wrong key file sentence", timeout=60)
        app.shot("21-wrong-key-file")

        # The remembered key file moved away: a sentence that names it.
        os.rename(keys["other"], keys["other"] + ".moved")
        app.restart()
        app.find("Key file: photo.jpg")
        app.type_into("Master password", PASSWORD)
        app.key("Return")
        app.wait_until(lambda: e2e.error_text(app) ==
                       "The key file “photo.jpg” is missing. Choose it again, or the file that "
                       "replaced it.", "the missing key file sentence", timeout=60)
        app.shot("22-missing-key-file")
        os.rename(keys["other"] + ".moved", keys["other"])
        app.key("Return")
        e2e.expect_unlocked(app)

        # What Tessarn wrote back opens in keepassxc-cli with the same key file.
        local = os.path.join(e2e.data_folder(app), "tessarn_persisted.kdbx")
        if os.path.exists(local):
            assert e2e.kp_cli("ls", "-q", "-k", keys["other"], local, stdin=PASSWORD + "\n")


e2e.run(main)
