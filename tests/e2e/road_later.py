"""The second half of the main road: from an unlocked vault that holds a few entries and is
linked to a vault file, import a CSV, a Bitwarden export and another .kdbx file opened with a
key file (each overlapping the vault, so duplicates arise), merge the duplicates, change the
master password and sync again, export a copy, and start again to unlock with the new password.

Every step is a function of the `Road`; it starts and ends on the entry list, takes at least one
screenshot, checks what the user sees (texts, counts, toasts) and what lands on disk (the local
copy and the linked file, as keepassxc-cli reads them), and keeps `road.entries` and
`road.password` current. The imports overlap two entries of the vault that have a user name:
the first (`a`) gets a conflicting copy from the Bitwarden export and from the .kdbx file, the
second (`b`) one from the CSV."""

import csv
import datetime
import io
import json
import os
import stat
import subprocess

import pyatspi

from road import e2e

RADIO = pyatspi.ROLE_RADIO_BUTTON
CLI_TIMEOUT = 60


# --- keepassxc-cli, the independent reader ------------------------------------------------------

def cli(*args, password, key_file=None, check=True):
    """Runs keepassxc-cli on a vault file with `password` (and a key file) on its standard
    input; returns the completed run."""
    command = ["keepassxc-cli", args[0], "-q", *(["-k", key_file] if key_file else []), *args[1:]]
    run = subprocess.run(command, input=password + "\n", text=True, capture_output=True)
    if check and run.returncode != 0:
        raise e2e.E2EFailure(f"keepassxc-cli {' '.join(args)}: {run.stderr.strip()}")
    return run


def cli_paths(path, password):
    """Every entry of the file as "group/…/title" (root entries bare), or None when keepassxc-cli
    cannot open it with `password`."""
    run = cli("ls", "-R", "-f", path, password=password, check=False)
    if run.returncode != 0:
        return None
    return sorted(line.strip() for line in run.stdout.splitlines()
                  if line.strip() and not line.strip().endswith("/"))


def cli_titles(path, password):
    paths = cli_paths(path, password)
    return None if paths is None else sorted(p.rsplit("/", 1)[-1] for p in paths)


def cli_attribute(path, password, entry, name):
    return cli("show", "-s", "-a", name, path, entry, password=password).stdout.rstrip("\n")


def local_copy():
    """The application's local copy of the vault (its data folder under XDG_DATA_HOME)."""
    return os.path.join(os.environ["XDG_DATA_HOME"], "Tessarn", "tessarn_persisted.kdbx")


def expect_on_disk(road, titles, what, timeout=CLI_TIMEOUT):
    """Waits until the linked file and the local copy both open with the road's password and
    list exactly `titles` (sorted, duplicates kept)."""
    want = sorted(titles)
    for label, path in (("the linked file", road.linked_path), ("the local copy", local_copy())):
        road.app.wait_until(lambda: cli_titles(path, road.password) == want,
                            f"{label} to hold {what}: {want} (has {cli_titles(path, road.password)})",
                            timeout)


# --- what the screens show -----------------------------------------------------------------------

def toast(road, english, spanish, timeout=30):
    """Waits for the pill toast with this text (it lasts 3.5 seconds)."""
    return road.app.find(road.t(english, spanish), timeout=timeout)


def copies(road):
    """The "<title> (imported)" copies that the imports kept beside an entry, until merged:
    a list of (title, fields)."""
    return road.__dict__.setdefault("copies", [])


def shown_rows(road):
    """(title, subtitle) of every entry the vault should hold, as its list row names it."""
    def subtitle(fields):
        if fields.get("username"):
            return fields["username"]
        url = fields.get("url") or ""
        if not url:
            return "—"
        host = url.split("://", 1)[-1]
        return (host[4:] if host.startswith("www.") else host).split("/", 1)[0]
    rows = [(title, subtitle(f)) for title, f in road.entries.items()]
    return sorted(rows + [(title, subtitle(f)) for title, f in copies(road)])


def vault_titles(road):
    return sorted([title for title in road.entries] + [title for title, _ in copies(road)])


def expect_list(road):
    """The entry list names the count in its header and shows a row per entry."""
    app = road.app
    app.find(road.t("Search entries…", "Buscar entradas…"))
    n = len(vault_titles(road))
    count = road.t("1 entry", "1 entrada") if n == 1 else road.t(f"{n} entries", f"{n} entradas")
    app.find(f" · {count}", e2e.HEADING, contains=True)
    want = sorted(f"{title}, {subtitle}" for title, subtitle in shown_rows(road))

    def rows():
        return sorted(r.name for r in app.find_all(role=e2e.LIST_ITEM, showing=False) if r.name)
    # Rows below the fold are not made; the window holds the road's entries.
    app.wait_until(lambda: rows() == want, f"the rows {want} (shown: {rows()})")


def open_settings(road):
    app = road.app
    app.click(road.t("Settings", "Ajustes"))
    app.find(road.t("Settings", "Ajustes"), e2e.HEADING)
    app.find(f"{road.t('Entries', 'Entradas')}: {len(vault_titles(road))}")
    app.find(f"{road.t('Sync', 'Sincronización')}: Files · {os.path.basename(road.linked_path)}")


def back_to_list(road):
    road.app.click(road.t("Back", "Atrás"))
    road.app.wait_gone(road.t("Settings", "Ajustes"), e2e.HEADING)
    expect_list(road)


def targets(road):
    """The two entries the imports overlap: the first two with a user name."""
    named = [title for title, f in road.entries.items() if f.get("username")]
    if len(named) < 2:
        raise e2e.E2EFailure(f"the road needs two entries with a user name: {road.entries}")
    return named[0], named[1]


def imported_group(source):
    day = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d")
    return f"Imported from {source} ({day})"


def expect_merge_summary(road, label, added, skipped, conflicts, shot):
    """The "Import merged" dialog with its counts and conflicts; closed with Done."""
    app = road.app
    app.find(road.t("Import merged", "Importación combinada"), timeout=60)
    app.find(road.t("Detected: ", "Detectado: ") + label)
    app.find(f"{road.t('Added', 'Agregadas')}: {added}")
    app.find(f"{road.t('Skipped (already present)', 'Omitidas (ya existentes)')}: {skipped}")
    app.find(f"{road.t('Kept both (title conflict)', 'Se conservaron ambas (conflicto de título)')}: "
             f"{len(conflicts)}")
    for title in conflicts:
        app.find(f"{title}, {road.t('stored as ', 'guardada como ')}\"{title} (imported)\"",
                 e2e.LIST_ITEM)
    road.shot(shot)
    app.click(road.t("Done", "Listo"))
    app.wait_gone(road.t("Import merged", "Importación combinada"))


def record_import(road, source, added, conflicts):
    """What an import put into the vault: `added` (title -> fields) and the conflicting copies
    (title of the entry it collided with -> the imported fields), all in one new group."""
    group = imported_group(source)
    for title, fields in added.items():
        road.entries[title] = dict(fields, group=group)
    for title, fields in conflicts.items():
        copies(road).append((f"{title} (imported)", dict(fields, group=group)))


def expect_files(road, what):
    """The linked file and the local copy open with the road's password and hold every entry,
    the imported ones in their import group."""
    want = sorted([f"{f['group']}/{t}" if f.get("group") else t for t, f in road.entries.items()] +
                  [f"{f['group']}/{t}" for t, f in copies(road)])
    for label, path in (("the linked file", road.linked_path), ("the local copy", local_copy())):
        road.app.wait_until(
            lambda: sorted(p for p in (cli_paths(path, road.password) or [])) == want,
            f"{label} to hold {what}: {want} (holds {cli_paths(path, road.password)})",
            CLI_TIMEOUT)


def write(road, name, text):
    path = road.path(name)
    with open(path, "w", encoding="utf-8", newline="") as out:
        out.write(text)
    return path


def import_export_file(road, path):
    """Settings › "Import entries (Bitwarden / CSV / XML)" with the file `path`."""
    app = road.app
    app.click(road.t("Import entries (Bitwarden / CSV / XML)",
                     "Importar entradas (Bitwarden / CSV / XML)"))
    e2e.file_picker_choose(app, path)


# --- the steps -------------------------------------------------------------------------------

def step_import_csv(road):
    """A CSV export: the second target with another password (a conflict), the first one as
    it is (skipped) and a new login (added)."""
    a, b = targets(road)
    fa, fb = road.entries[a], road.entries[b]
    b_copy = {"username": fb["username"], "password": "csv changed pw 5", "url": fb.get("url", "")}
    forum = {"username": "carol", "password": "forum pw 1", "url": "https://forum.example.net",
             "notes": "from the CSV"}
    rows = [["name", "url", "username", "password", "notes"],
            [a, fa.get("url", ""), fa["username"], fa["password"], ""],
            [b, b_copy["url"], b_copy["username"], b_copy["password"], ""],
            ["Forum", forum["url"], forum["username"], forum["password"], forum["notes"]]]
    text = io.StringIO()
    csv.writer(text, lineterminator="\n").writerows(rows)
    path = write(road, "export.csv", text.getvalue())

    open_settings(road)
    road.shot("settings-before-imports")
    import_export_file(road, path)
    expect_merge_summary(road, "CSV", added=1, skipped=1, conflicts=[b], shot="csv-merged")
    record_import(road, "CSV", {"Forum": forum}, {b: b_copy})
    road.app.find(f"{road.t('Entries', 'Entradas')}: {len(vault_titles(road))}")
    expect_files(road, "the CSV import")
    back_to_list(road)
    road.shot("csv-list")


def step_import_bitwarden(road):
    """A Bitwarden export: the first target with another password and a one-time code (a
    conflict), the CSV's new login again (skipped) and a new login in a folder (added)."""
    a, _ = targets(road)
    fa = road.entries[a]
    a_copy = {"username": fa["username"], "password": "bitwarden pw 6", "url": fa.get("url", ""),
              "otp": "JBSWY3DPEHPK3PXP"}
    forum = road.entries["Forum"]
    shop = {"username": "bob", "password": "shop pw 2", "url": "https://shop.example.com"}

    def item(name, fields, folder=None, totp=None):
        login = {"username": fields["username"], "password": fields["password"],
                 "uris": [{"uri": fields["url"]}] if fields.get("url") else []}
        if totp:
            login["totp"] = totp
        return {"type": 1, "name": name, "folderId": folder, "notes": fields.get("notes"),
                "login": login}
    export = {"encrypted": False, "folders": [{"id": "f1", "name": "Work"}],
              "items": [item(a, a_copy, totp=a_copy["otp"]), item("Forum", forum),
                        item("Shop", shop, folder="f1")]}
    path = write(road, "bitwarden_export.json", json.dumps(export, indent=1))

    open_settings(road)
    import_export_file(road, path)
    expect_merge_summary(road, "Bitwarden", added=1, skipped=1, conflicts=[a],
                         shot="bitwarden-merged")
    record_import(road, "Bitwarden", {"Shop": shop}, {a: a_copy})
    road.app.find(f"{road.t('Entries', 'Entradas')}: {len(vault_titles(road))}")
    expect_files(road, "the Bitwarden import")
    back_to_list(road)
    road.shot("bitwarden-list")


OTHER_PASSWORD = "other vault pw"


def make_keyed_vault(road, a):
    """Another vault written by keepassxc-cli under a password and a key file: the first target
    with yet another password, Bitwarden's new login as it is and one more new login."""
    path, key = road.path("other-vault.kdbx"), road.path("other-vault.key")
    for old in (path, key):
        if os.path.exists(old):
            os.remove(old)
    subprocess.run(["keepassxc-cli", "db-create", "-q", "-t", "100", "--set-key-file", key, "-p",
                    path], input=f"{OTHER_PASSWORD}\n{OTHER_PASSWORD}\n", text=True, check=True,
                   capture_output=True)
    fa = road.entries[a]
    a_copy = {"username": fa["username"], "password": "kdbx pw 3", "url": fa.get("url", "")}
    wiki = {"username": "dave", "password": "wiki pw 4", "url": "https://wiki.example.org"}
    for title, fields in ((a, a_copy), ("Shop", road.entries["Shop"]), ("Wiki", wiki)):
        args = ["keepassxc-cli", "add", "-q", "-k", key, "-u", fields["username"], "-p"]
        if fields.get("url"):
            args += ["--url", fields["url"]]
        subprocess.run([*args, path, title], input=f"{OTHER_PASSWORD}\n{fields['password']}\n",
                       text=True, check=True, capture_output=True)
    return path, key, a_copy, wiki


def step_import_kdbx(road):
    """Another .kdbx file that opens only with its key file: the password alone is refused in
    the dialog, then with the key file it merges."""
    app = road.app
    a, _ = targets(road)
    path, key, a_copy, wiki = make_keyed_vault(road, a)

    open_settings(road)
    app.click(road.t("Import from .kdbx", "Importar desde .kdbx"))
    e2e.file_picker_choose(app, path)
    app.find(road.t("Import from .kdbx", "Importar desde .kdbx"), e2e.DIALOG)
    app.find("other-vault.kdbx")
    app.type_into(road.t("Password for this file", "Contraseña de este archivo"), OTHER_PASSWORD)
    app.key("Return")
    app.find(road.t("Wrong password or key file for this file — try again",
                    "Contraseña o archivo de clave incorrectos para este archivo — inténtalo de nuevo"),
             timeout=60)
    road.shot("kdbx-without-key-file")
    app.click(road.t("Add key file (optional)", "Añadir archivo de clave (opcional)"))
    e2e.file_picker_choose(app, key)
    app.find("other-vault.key")
    app.find(road.t("Remove key file", "Quitar archivo de clave"))
    road.shot("kdbx-with-key-file")
    app.click(road.t("Import", "Importar"))
    expect_merge_summary(road, "other-vault", added=1, skipped=1, conflicts=[a],
                         shot="kdbx-merged")
    record_import(road, "other-vault", {"Wiki": wiki}, {a: a_copy})
    app.find(f"{road.t('Entries', 'Entradas')}: {len(vault_titles(road))}")
    expect_files(road, "the .kdbx import")
    back_to_list(road)
    road.shot("kdbx-list")


def choose(road, value, *parts):
    """Clicks the radio choice whose value is `value` (and whose name holds every part)."""
    app = road.app

    def matching():
        return [n for n in app.find_all(role=RADIO)
                if (n.name or "").startswith(value + ", ") and all(p in n.name for p in parts)]
    app.wait_until(matching, f"the choice {value!r} {parts}")
    app.click_node(matching()[0])


def merge_group(road, title, keep, copy_count, shot):
    """Opens the duplicate group of the entry `title`, picks the values of `keep` (field ->
    value) where the copies differ, and merges."""
    app = road.app
    fields = road.entries[title]
    copies_text = road.t(f"{copy_count} copies", f"{copy_count} copias")
    app.click(f" · {fields['username'].strip().lower()}, {copies_text}", role=None, contains=True)
    app.find(road.t("Choose what to keep", "Elige qué conservar"))
    app.find(road.t("The copies", "Las copias"))
    # Passwords are masked until "Show".
    app.click(road.t("Show", "Mostrar"))
    app.find(road.t("Hide", "Ocultar"))
    for field, value in keep.items():
        if field == "otp":
            continue
        shown = value if value else road.t("(empty)", "(vacío)")
        radios = [n for n in app.find_all(role=RADIO) if (n.name or "").startswith(shown + ", ")]
        if radios:  # a field the copies agree on is not asked for
            choose(road, shown)
    carriers = [n for n in app.find_all(role=RADIO)
                if (n.name or "").startswith(road.t("2FA code, ", "Código 2FA, "))]
    if carriers:
        choose(road, road.t("2FA code", "Código 2FA"), f"“{keep['otp']}”")
    road.shot(shot)
    merge = road.t(f"Merge {copy_count} copies", f"Fusionar {copy_count} copias")
    app.click(merge)
    app.wait_gone(merge, timeout=60)


def step_merge_duplicates(road):
    """The duplicates screen lists the two accounts that now have copies; each is merged by
    hand, keeping the imported password and the entry's own title and notes."""
    app = road.app
    a, b = targets(road)
    by_title = {}
    for title, fields in copies(road):
        by_title.setdefault(title, []).append(fields)
    bitwarden_a = next(f for f in by_title[f"{a} (imported)"] if f.get("otp"))
    csv_b = by_title[f"{b} (imported)"][0]
    a_count, b_count = 1 + len(by_title[f"{a} (imported)"]), 1 + len(by_title[f"{b} (imported)"])

    open_settings(road)
    app.click(road.t("Merge duplicate accounts", "Combinar cuentas duplicadas"))
    app.find(road.t("Duplicates", "Duplicados"), e2e.HEADING)
    app.find(road.t("Same site + same username = one account that accumulated copies.",
                    "Mismo sitio + mismo usuario = una cuenta que acumuló copias."), contains=True)
    groups = [n.name for n in app.find_all(road.t(" copies  ▸", " copias  ▸"), role=None,
                                           contains=True) if ", " in n.name]
    if len(groups) != 2:
        raise e2e.E2EFailure(f"expected two duplicate groups, the screen lists {groups}")
    road.shot("duplicates")

    fa, fb = road.entries[a], road.entries[b]
    # The first target keeps the Bitwarden password and its one-time code (unless it had one of
    # its own), its title and notes.
    otp_from = a if fa.get("otp") else f"{a} (imported)"
    merge_group(road, a, {"title": a, "password": bitwarden_a["password"],
                          "url": fa.get("url", ""), "notes": fa.get("notes", ""),
                          "otp": otp_from}, a_count, "merge-first")
    app.find(road.t("Duplicates", "Duplicados"), e2e.HEADING)
    merge_group(road, b, {"title": b, "password": csv_b["password"], "url": fb.get("url", ""),
                          "notes": fb.get("notes", "")}, b_count, "merge-second")
    app.find(road.t("All duplicates merged ✨", "Todos los duplicados fusionados ✨"), timeout=60)
    road.shot("duplicates-merged")

    # The merged entries leave their copies (and their groups) and sit in the root group.
    fa["password"] = bitwarden_a["password"]
    if not fa.get("otp"):
        fa["otp"] = bitwarden_a["otp"]
    fb["password"] = csv_b["password"]
    fa.pop("group", None)
    fb.pop("group", None)
    copies(road).clear()

    app.click(road.t("Back", "Atrás"))
    app.find(road.t("Settings", "Ajustes"), e2e.HEADING)
    app.find(f"{road.t('Entries', 'Entradas')}: {len(vault_titles(road))}")
    expect_files(road, "the merged duplicates")
    for path in (road.linked_path, local_copy()):
        for title in (a, b):
            fields = road.entries[title]
            got = cli_attribute(path, road.password, title, "Password")
            if got != fields["password"]:
                raise e2e.E2EFailure(f"{path}: {title} has password {got!r}")
            if fields.get("notes"):
                got = cli_attribute(path, road.password, title, "Notes")
                if got != fields["notes"]:
                    raise e2e.E2EFailure(f"{path}: {title} has notes {got!r}")
        if "JBSWY3DPEHPK3PXP" not in cli_attribute(path, road.password, a, "otp") \
                and fa["otp"] == bitwarden_a["otp"]:
            raise e2e.E2EFailure(f"{path}: {a} lost the one-time code of its copy")
    back_to_list(road)
    road.shot("merged-list")


NEW_PASSWORD = "road master pw 2"


def step_change_master_password(road):
    """Settings › Change master password: the linked file and the local copy open with the new
    password only; then another device adds an entry and a pull brings it in."""
    app = road.app
    old = road.password
    open_settings(road)
    app.click(road.t("Change master password", "Cambiar contraseña maestra"))
    app.find(road.t("Change master password", "Cambiar contraseña maestra"), e2e.DIALOG)
    app.type_into(road.t("Current password", "Contraseña actual"), old)
    app.type_into(road.t("New password", "Nueva contraseña"), NEW_PASSWORD)
    app.type_into(road.t("Confirm new password", "Confirma la nueva contraseña"), NEW_PASSWORD)
    road.shot("change-password")
    app.click(road.t("Change", "Cambiar"))
    toast(road, "Master password changed ✓", "Contraseña maestra cambiada ✓", timeout=60)
    road.shot("password-changed")
    road.password = NEW_PASSWORD
    road.old_password = old
    expect_files(road, "the vault under the new password")
    for path in (road.linked_path, local_copy()):
        if cli_paths(path, old) is not None:
            raise e2e.E2EFailure(f"{path} still opens with the old password")
    back_to_list(road)

    # Sync again: keepassxc-cli adds an entry to the linked file under the new password.
    added = {"username": "erin", "password": "after change pw 7", "url": "https://after.example.org"}
    subprocess.run(["keepassxc-cli", "add", "-q", "-u", added["username"], "--url", added["url"],
                    "-p", road.linked_path, "After change"],
                   input=f"{road.password}\n{added['password']}\n", text=True, check=True,
                   capture_output=True)
    app.click(road.t("Refresh from cloud", "Actualizar desde la nube"))
    toast(road, "Merged: 1 added", "Combinado: 1 agregadas", timeout=60)
    road.shot("pulled-after-change")
    road.entries["After change"] = added
    expect_list(road)
    expect_files(road, "the entry added after the change")


def step_export_copy(road):
    """Settings › Export a copy: a private file that keepassxc-cli opens with the master
    password, holding every entry; the linked file is not touched."""
    app = road.app
    exported = road.path("exported-copy.kdbx")
    if os.path.exists(exported):
        os.remove(exported)
    linked_before = os.stat(road.linked_path).st_mtime_ns
    open_settings(road)
    app.click(road.t("Export a copy (.kdbx)", "Exportar una copia (.kdbx)"))
    e2e.file_picker_choose(app, exported)
    toast(road, "Vault exported", "Bóveda exportada")
    road.shot("exported")
    app.wait_until(lambda: os.path.exists(exported), "the exported file")
    paths = cli_paths(exported, road.password)
    want = sorted([f"{f['group']}/{t}" if f.get("group") else t for t, f in road.entries.items()])
    if paths != want:
        raise e2e.E2EFailure(f"the exported copy holds {paths}, expected {want}")
    for title, fields in road.entries.items():
        entry = f"{fields['group']}/{title}" if fields.get("group") else title
        got = cli_attribute(exported, road.password, entry, "Password")
        if got != fields["password"]:
            raise e2e.E2EFailure(f"the exported {title} has password {got!r}")
    mode = stat.S_IMODE(os.stat(exported).st_mode)
    if mode != 0o600:
        raise e2e.E2EFailure(f"the exported copy has mode {oct(mode)}")
    if os.stat(road.linked_path).st_mtime_ns != linked_before:
        raise e2e.E2EFailure("exporting rewrote the linked file")
    back_to_list(road)


def step_restart_and_unlock(road):
    """The application starts again: the old password is refused, the new one unlocks the
    vault with every entry."""
    app = road.app
    app.restart()
    app.find(road.t("Unlock “", "Desbloquear “"), e2e.HEADING, contains=True)
    road.shot("restarted")
    app.type_into(road.t("Master password", "Contraseña maestra"), road.old_password)
    app.key("Return")
    wrong = "Wrong master password — try again"  # describeError's own text: English only
    app.wait_until(lambda: e2e.error_text(app) == wrong, f"the error {wrong!r}", timeout=60)
    road.shot("old-password-refused")
    app.type_into(road.t("Master password", "Contraseña maestra"), road.password)
    app.key("Return")
    e2e.expect_unlocked(app)
    expect_list(road)
    road.shot("unlocked-with-new-password")


STEPS = [step_import_csv, step_import_bitwarden, step_import_kdbx, step_merge_duplicates,
         step_change_master_password, step_export_copy, step_restart_and_unlock]
