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
import xml.etree.ElementTree as ElementTree

import pyatspi

import road as road_steps
from road import e2e

RADIO = pyatspi.ROLE_RADIO_BUTTON
CLI_TIMEOUT = 60


FIELDS = ("UserName", "Password", "URL", "Notes")


# --- what lands on disk --------------------------------------------------------------------------

def local_copy(road):
    return road_steps.local_copy(road)


def dump(path, password, key_file=None):
    """Every current entry of a vault file as keepassxc-cli exports it: "group/…/title" (root
    entries bare) -> {field: value}; None when the file does not open with `password`."""
    command = ["keepassxc-cli", "export", "-q", "-f", "xml", *(["-k", key_file] if key_file else []),
               path]
    run = subprocess.run(command, input=password + "\n", text=True, capture_output=True)
    if run.returncode != 0:
        return None
    entries = {}

    def walk(group, prefix):
        for entry in group.findall("Entry"):
            fields = {s.findtext("Key"): s.findtext("Value") or "" for s in entry.findall("String")}
            entries[prefix + fields.get("Title", "")] = fields
        for sub in group.findall("Group"):
            walk(sub, prefix + (sub.findtext("Name") or "") + "/")
    walk(ElementTree.fromstring(run.stdout).find("Root/Group"), "")
    return entries


def entry_path(title, fields):
    return f"{fields['group']}/{title}" if fields.get("group") else title


def expected_files(road):
    """Path in the file -> fields, of every entry the vault should hold."""
    want = {entry_path(t, f): f for t, f in road.entries.items()}
    want.update({entry_path(t, f): f for t, f in copies(road)})
    return want


def mismatch(got, want, base_entries=0):
    """What differs between a dumped vault and the expected entries, or "". With
    `base_entries` (a big vault the road opened) only the road's entries are compared."""
    if got is None:
        return "it does not open"
    if base_entries:
        missing = sorted(set(want) - set(got))
        if missing:
            return f"it lacks {missing}"
    elif sorted(got) != sorted(want):
        return f"it holds {sorted(got)}, expected {sorted(want)}"
    for path, fields in want.items():
        for name in FIELDS:
            if got[path].get(name, "") != fields.get(name, ""):
                return f"{path}.{name} is {got[path].get(name, '')!r}, expected {fields.get(name, '')!r}"
        if fields.get("otp") and f"secret={fields['otp']}" not in got[path].get("otp", ""):
            return f"{path} has the one-time code {got[path].get('otp', '')!r}"
    return ""


def expect_files(road, what, paths=None):
    """The linked file and the local copy (or `paths`) open with the road's password and hold
    exactly the entries of the road, with their fields; waits for a push that is running."""
    want = expected_files(road)
    for path in paths or (road.linked_path, local_copy(road)):
        found = {}

        def matches():
            found["why"] = mismatch(dump(path, road.password), want, road.base_entries)
            return not found["why"]
        try:
            road.app.wait_until(matches, what, CLI_TIMEOUT)
        except e2e.E2EFailure:
            raise e2e.E2EFailure(f"{os.path.basename(path)} after {what}: {found['why']}") from None


# --- what the screens show -----------------------------------------------------------------------

def copies(road):
    """The "<title> (imported)" copies the imports kept beside an entry, until merged: a list of
    (title, fields)."""
    return road.__dict__.setdefault("copies", [])


def vault_titles(road):
    return sorted([title for title in road.entries] + [title for title, _ in copies(road)])


def expect_list(road):
    """The entry list names the count in its header and shows a row per entry (the rows are
    gathered while the wheel turns the list: rows below the fold are not made)."""
    app = road.app
    n = len(vault_titles(road)) + road.base_entries
    count = road.t("1 entry", "1 entrada") if n == 1 else road.t(f"{n} entries", f"{n} entradas")
    app.find(f"Tessarn, {road.vault_title} · {count}", e2e.HEADING, timeout=30)
    if road.base_entries:
        road_steps.expect_rows(road)  # searched for one by one
        return
    want = sorted({road_steps.row_name(t, f) for t, f in road.entries.items()} |
                  {road_steps.row_name(t, f) for t, f in copies(road)})
    seen = {}

    def rows():
        names = set()
        for _ in range(20):
            shown = {r.name for r in app.find_all(role=e2e.LIST_ITEM) if r.name}
            if shown <= names or set(want) <= names | shown:
                break
            names |= shown
            app.wheel(app.find(road.t("Entries", "Entradas"), pyatspi.ROLE_LIST), turns=2)
        names |= shown
        app.wheel(app.find(road.t("Entries", "Entradas"), pyatspi.ROLE_LIST), turns=-20)
        seen["rows"] = sorted(names)
        return seen["rows"]
    app.wait_until(lambda: rows() == want, f"the rows {want} (shown: {seen.get('rows')})")


def entries_text(road):
    return f"{road.t('Entries', 'Entradas')}: {len(vault_titles(road)) + road.base_entries}"


def open_settings(road):
    app = road.app
    app.click(road.t("Settings", "Ajustes"))
    app.find(road.t("Settings", "Ajustes"), e2e.HEADING)
    app.find(entries_text(road))
    app.find(f"{road.t('Sync', 'Sincronización')}: Files · {os.path.basename(road.linked_path)}")


def back_to_list(road):
    road_steps.back(road)
    road.app.wait_gone(road.t("Settings", "Ajustes"), e2e.HEADING)
    road_steps.in_list(road)
    expect_list(road)


def targets(road):
    """The two entries the imports overlap: the first two with a user name."""
    named = [title for title, f in road.entries.items() if f.get("UserName")]
    if len(named) < 2:
        raise e2e.E2EFailure(f"the road needs two entries with a user name: {road.entries}")
    return named[0], named[1]


def imported_group(source):
    day = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d")
    return f"Imported from {source} ({day})"


def expect_merge_summary(road, label, added, skipped, conflicts, shot):
    """The "Import merged" dialog with its counts and conflicts; closed with Done."""
    app, t = road.app, road.t
    app.find(t("Import merged", "Importación combinada"), timeout=60)
    app.find(t("Detected: ", "Detectado: ") + label)
    app.find(f"{t('Added', 'Agregadas')}: {added}")
    app.find(f"{t('Skipped (already present)', 'Omitidas (ya existentes)')}: {skipped}")
    app.find(f"{t('Kept both (title conflict)', 'Se conservaron ambas (conflicto de título)')}: "
             f"{len(conflicts)}")
    for title in conflicts:
        app.find(f"{title}, {t('stored as ', 'guardada como ')}\"{title} (imported)\"",
                 e2e.LIST_ITEM)
    road.shot(shot)
    app.click(t("Done", "Listo"))
    app.wait_gone(t("Import merged", "Importación combinada"))


def record_import(road, source, added, conflicts):
    """What an import put into the vault: `added` (title -> fields) and the conflicting copies
    (title of the entry it collided with -> the imported fields), all in one new group."""
    group = imported_group(source)
    for title, fields in added.items():
        road.entries[title] = dict(fields, group=group)
    for title, fields in conflicts.items():
        copies(road).append((f"{title} (imported)", dict(fields, group=group)))


def write(road, name, text):
    path = road.path(name)
    with open(path, "w", encoding="utf-8", newline="") as out:
        out.write(text)
    return path


def import_export_file(road, path):
    """Settings › "Import entries (Bitwarden / CSV / XML)" with the file `path`."""
    road.app.click(road.t("Import entries (Bitwarden / CSV / XML)",
                          "Importar entradas (Bitwarden / CSV / XML)"))
    e2e.file_picker_choose(road.app, path)


def after_import(road, what, shot):
    road.app.find(entries_text(road))
    expect_files(road, what)
    back_to_list(road)
    road.shot(shot)


# --- the steps -------------------------------------------------------------------------------

def step_import_csv(road):
    """A CSV export: the second target with another password (a conflict), the first as it is
    (skipped) and a new login (added)."""
    a, b = targets(road)
    fa, fb = road.entries[a], road.entries[b]
    b_copy = {"UserName": fb["UserName"], "Password": "csv changed pw 5", "URL": fb.get("URL", "")}
    recipes = {"UserName": "carol", "Password": "recipes pw 1", "URL": "https://recipes.example.net",
               "Notes": "from the CSV, with \"quotes\""}
    rows = [["name", "url", "username", "password", "notes"],
            [a, fa.get("URL", ""), fa["UserName"], fa.get("Password", ""), fa.get("Notes", "")],
            [b, b_copy["URL"], b_copy["UserName"], b_copy["Password"], ""],
            ["Recipes", recipes["URL"], recipes["UserName"], recipes["Password"], recipes["Notes"]]]
    text = io.StringIO()
    csv.writer(text, lineterminator="\n").writerows(rows)
    path = write(road, "export.csv", text.getvalue())

    open_settings(road)
    road.shot("settings-before-imports")
    import_export_file(road, path)
    expect_merge_summary(road, "CSV", added=1, skipped=1, conflicts=[b], shot="csv-merged")
    record_import(road, "CSV", {"Recipes": recipes}, {b: b_copy})
    after_import(road, "the CSV import", "csv-list")


def step_import_bitwarden(road):
    """A Bitwarden export: the first target with another password and a one-time code (a
    conflict), the CSV's new login again (skipped) and a new login in a folder (added)."""
    a, _ = targets(road)
    fa = road.entries[a]
    a_copy = {"UserName": fa["UserName"], "Password": "bitwarden pw 6", "URL": fa.get("URL", ""),
              "otp": road_steps.OTP_SECRET}
    shop = {"UserName": "bob", "Password": "shop pw 2", "URL": "https://shop.example.com"}

    def item(name, fields, folder=None, totp=None):
        login = {"username": fields["UserName"], "password": fields["Password"],
                 "uris": [{"uri": fields["URL"]}] if fields.get("URL") else []}
        if totp:
            login["totp"] = totp
        return {"type": 1, "name": name, "folderId": folder, "notes": fields.get("Notes") or None,
                "login": login}
    export = {"encrypted": False, "folders": [{"id": "f1", "name": "Work"}],
              "items": [item(a, a_copy, totp=a_copy["otp"]),
                        item("Recipes", road.entries["Recipes"]),
                        item("Shop", shop, folder="f1")]}
    path = write(road, "bitwarden_export.json", json.dumps(export, indent=1))

    open_settings(road)
    import_export_file(road, path)
    expect_merge_summary(road, "Bitwarden", added=1, skipped=1, conflicts=[a],
                         shot="bitwarden-merged")
    record_import(road, "Bitwarden", {"Shop": shop}, {a: a_copy})
    after_import(road, "the Bitwarden import", "bitwarden-list")


OTHER_PASSWORD = "other vault pw"


def make_keyed_vault(road, a):
    """Another vault written by keepassxc-cli under a password and a key file: the first target
    with yet another password, Bitwarden's new login as it is and one more new login."""
    path, key = road.path("other-vault.kdbx"), road.path("other-vault.key")
    for old in (path, key):
        if os.path.exists(old):
            os.remove(old)
    e2e.kp_cli("db-create", "-q", "-t", "100", "--set-key-file", key, "-p", path,
               stdin=f"{OTHER_PASSWORD}\n{OTHER_PASSWORD}\n")
    fa = road.entries[a]
    a_copy = {"UserName": fa["UserName"], "Password": "kdbx pw 3", "URL": fa.get("URL", "")}
    photos = {"UserName": "frank", "Password": "photos pw 4", "URL": "https://photos.example.org",
              "Notes": "shared album"}
    for title, fields in ((a, a_copy), ("Shop", road.entries["Shop"]), ("Photos", photos)):
        args = ["add", "-q", "-k", key, "-u", fields["UserName"], "-p"]
        if fields.get("URL"):
            args += ["--url", fields["URL"]]
        if fields.get("Notes"):
            args += ["--notes", fields["Notes"]]
        e2e.kp_cli(*args, path, title, stdin=f"{OTHER_PASSWORD}\n{fields['Password']}\n")
    return path, key, a_copy, photos


def step_import_kdbx(road):
    """Another .kdbx file that opens only with its key file: the password alone is refused in
    the dialog, then with the key file it merges."""
    app, t = road.app, road.t
    a, _ = targets(road)
    path, key, a_copy, photos = make_keyed_vault(road, a)

    open_settings(road)
    app.click(t("Import from .kdbx", "Importar desde .kdbx"))
    e2e.file_picker_choose(app, path)
    app.find(t("Import from .kdbx", "Importar desde .kdbx"), e2e.DIALOG)
    app.find("other-vault.kdbx")
    app.type_into(t("Password for this file", "Contraseña de este archivo"), OTHER_PASSWORD)
    app.key("Return")
    app.find(t("Wrong password or key file for this file — try again",
               "Contraseña o archivo de clave incorrectos para este archivo — inténtalo de nuevo"),
             timeout=60)
    road.shot("kdbx-without-key-file")
    app.click(t("Add key file (optional)", "Añadir archivo de clave (opcional)"))
    e2e.file_picker_choose(app, key)
    app.find("other-vault.key")
    app.find(t("Remove key file", "Quitar archivo de clave"))
    road.shot("kdbx-with-key-file")
    app.click(t("Import", "Importar"))
    expect_merge_summary(road, "other-vault", added=1, skipped=1, conflicts=[a],
                         shot="kdbx-merged")
    record_import(road, "other-vault", {"Photos": photos}, {a: a_copy})
    after_import(road, "the .kdbx import", "kdbx-list")


FIELD_LABELS = {"Title": ("Title", "Título"), "UserName": ("Username", "Usuario"),
                "Password": ("Password", "Contraseña"), "URL": ("URL", "URL"),
                "Notes": ("Notes", "Notas")}


def choices(road):
    """The radio choices of the group merge screen by field: {field: [radio, ...]}. A field's
    choices follow its heading under "Choose what to keep"."""
    by_label = {road.t(*labels): field for field, labels in FIELD_LABELS.items()}
    found, field, started = {}, None, False
    for node in road.app.find_all(showing=False):
        name = node.name or ""
        role = node.getRole()
        if role == e2e.HEADING and name == road.t("Choose what to keep", "Elige qué conservar"):
            started = True
        elif started and role == e2e.HEADING:
            field = by_label.get(name)
        elif started and field and role == RADIO:
            found.setdefault(field, []).append(node)
    return found


def merge_group(road, title, keep, copy_count, shot):
    """Opens the duplicate group of the entry `title`, picks the values of `keep` (field ->
    value) where the copies differ, and merges."""
    app, t = road.app, road.t
    user = road.entries[title]["UserName"].strip().lower()
    app.click(f" · {user}, " + t(f"{copy_count} copies", f"{copy_count} copias"), role=None,
              contains=True)
    app.find(t("The copies", "Las copias"), e2e.HEADING)
    app.find(t("Choose what to keep", "Elige qué conservar"), e2e.HEADING)
    # Not ready until every conflicting field has its value; passwords are masked until "Show".
    not_ready = t("Pick a value for every conflicting field",
                  "Elige un valor para cada campo en conflicto")
    app.wait_until(lambda: app.find_all(not_ready, showing=False), f"the button {not_ready!r}")
    app.click(t("Show", "Mostrar"))
    app.find(t("Hide", "Ocultar"))
    # Every choice remakes the rows: the choices are read again for each field.
    for field in list(choices(road)):
        value = keep.get(field, "") or t("(empty)", "(vacío)")

        def wanted():
            return [n for n in choices(road).get(field, []) if (n.name or "").startswith(value + ", ")]
        if len(wanted()) != 1:
            raise e2e.E2EFailure(f"{field}: no single choice {value!r} in "
                                 f"{[n.name for n in choices(road).get(field, [])]}")
        app.click_node(app.scroll_to(wanted()[0].name, RADIO))
        app.wait_until(lambda: any(n.getState().contains(pyatspi.STATE_CHECKED) for n in wanted()),
                       f"the {field} choice {value!r} checked")
    merge = t(f"Merge {copy_count} copies", f"Fusionar {copy_count} copias")
    app.scroll_to(merge, e2e.BUTTON)
    road.shot(shot)
    app.click(merge)
    app.wait_gone(merge, timeout=60)


def step_merge_duplicates(road):
    """The duplicates screen lists the two accounts that now have copies; each is merged by
    hand, keeping the imported password and the entry's own title, URL and notes."""
    app, t = road.app, road.t
    a, b = targets(road)
    by_title = {}
    for title, fields in copies(road):
        by_title.setdefault(title, []).append(fields)
    bitwarden_a = next(f for f in by_title[f"{a} (imported)"] if f.get("otp"))
    csv_b = by_title[f"{b} (imported)"][0]
    a_count, b_count = 1 + len(by_title[f"{a} (imported)"]), 1 + len(by_title[f"{b} (imported)"])

    open_settings(road)
    app.click(t("Merge duplicate accounts", "Combinar cuentas duplicadas"))
    app.find(t("Duplicates", "Duplicados"), e2e.HEADING)
    app.find(t("Same site + same username = one account that accumulated copies.",
               "Mismo sitio + mismo usuario = una cuenta que acumuló copias."), contains=True)
    groups = [n.name for n in app.find_all(t(" copies  ▸", " copias  ▸"), role=None, contains=True)
              if ", " in n.name]
    if len(groups) != 2:
        raise e2e.E2EFailure(f"expected two duplicate groups, the screen lists {groups}")
    road.shot("duplicates")

    fa, fb = road.entries[a], road.entries[b]
    merge_group(road, a, dict(fa, Title=a, Password=bitwarden_a["Password"]), a_count,
                "merge-first")
    app.find(t("Duplicates", "Duplicados"), e2e.HEADING)
    merge_group(road, b, dict(fb, Title=b, Password=csv_b["Password"]), b_count, "merge-second")
    app.find(t("All duplicates merged ✨", "Todos los duplicados fusionados ✨"), timeout=60)
    road.shot("duplicates-merged")

    # The kept entries take the chosen values (and the one code there was), leave the import
    # groups for the root group, and the copies are gone.
    fa["Password"] = bitwarden_a["Password"]
    fa.setdefault("otp", bitwarden_a["otp"])
    fb["Password"] = csv_b["Password"]
    fa.pop("group", None)
    fb.pop("group", None)
    copies(road).clear()

    road_steps.back(road)
    app.find(t("Settings", "Ajustes"), e2e.HEADING)
    app.find(entries_text(road))
    expect_files(road, "the merged duplicates")
    back_to_list(road)
    road.shot("merged-list")


NEW_PASSWORD = "road master pw 2"


def step_change_master_password(road):
    """Settings › Change master password: the linked file and the local copy open with the new
    password only; then another device adds an entry under it and a pull brings it in."""
    app, t = road.app, road.t
    old = road.password
    open_settings(road)
    app.click(t("Change master password", "Cambiar contraseña maestra"))
    app.find(t("Change master password", "Cambiar contraseña maestra"), e2e.DIALOG)
    app.type_into(t("Current password", "Contraseña actual"), old)
    app.type_into(t("New password", "Nueva contraseña"), NEW_PASSWORD)
    app.type_into(t("Confirm new password", "Confirma la nueva contraseña"), NEW_PASSWORD)
    road.shot("change-password")
    app.click(t("Change", "Cambiar"))
    e2e.expect_toast(app, t("Master password changed ✓", "Contraseña maestra cambiada ✓"), 60)
    road.shot("password-changed")
    road.password = NEW_PASSWORD
    road.old_password = old
    expect_files(road, "the change of master password")
    for path in (road.linked_path, local_copy(road)):
        if dump(path, old) is not None:
            raise e2e.E2EFailure(f"{os.path.basename(path)} still opens with the old password")
    back_to_list(road)

    # Sync again: another device adds an entry to the linked file under the new password; the
    # watch of the linked file pulls it with no click.
    added = {"UserName": "erin", "Password": "after change pw 7", "URL": "https://after.example.org"}
    e2e.kp_cli("add", "-q", "-u", added["UserName"], "--url", added["URL"], "-p", road.linked_path,
               "Calendar", stdin=f"{road.password}\n{added['Password']}\n")
    e2e.expect_toast(app, t("Merged: 1 added", "Combinado: 1 agregadas"), 60)
    road.shot("pulled-after-change")
    road.entries["Calendar"] = added
    expect_list(road)
    expect_files(road, "the pull after the change")


def step_export_copy(road):
    """Settings › Export a copy: a private file that keepassxc-cli opens with the master
    password, holding every entry; the linked file is not touched."""
    app, t = road.app, road.t
    exported = road.path("exported-copy.kdbx")
    if os.path.exists(exported):
        os.remove(exported)
    linked_before = os.stat(road.linked_path).st_mtime_ns
    open_settings(road)
    app.click(t("Export a copy (.kdbx)", "Exportar una copia (.kdbx)"))
    e2e.file_picker_choose(app, exported)
    e2e.expect_toast(app, t("Vault exported", "Bóveda exportada"))
    road.shot("exported")
    app.wait_until(lambda: os.path.exists(exported), "the exported file")
    expect_files(road, "the export", paths=[exported])
    mode = stat.S_IMODE(os.stat(exported).st_mode)
    if mode != 0o600:
        raise e2e.E2EFailure(f"the exported copy has mode {oct(mode)}")
    if os.stat(road.linked_path).st_mtime_ns != linked_before:
        raise e2e.E2EFailure("exporting rewrote the linked file")
    back_to_list(road)


def step_restart_and_unlock(road):
    """The application starts again: the old password is refused, the new one unlocks the
    vault with every entry."""
    app, t = road.app, road.t
    app.restart()
    name = os.path.basename(road.linked_path)
    app.find(t(f"Unlock “{name}”", f"Desbloquear “{name}”"), timeout=30)
    road.shot("restarted")
    app.type_into(t("Master password", "Contraseña maestra"), road.old_password)
    app.key("Return")
    wrong = t("Wrong master password — try again",
              "Contraseña maestra incorrecta — inténtalo de nuevo")
    app.wait_until(lambda: e2e.error_text(app) == wrong,
                   "the old password refused", timeout=60)
    road.shot("old-password-refused")
    road_steps.unlock(road, name, wrong_first=False)
    road.vault_title = name[:-len(".kdbx")]  # the list names a linked file without ".kdbx"
    expect_list(road)
    road.shot("unlocked-with-new-password")
    expect_files(road, "the restart")


STEPS = [step_import_csv, step_import_bitwarden, step_import_kdbx, step_merge_duplicates,
         step_change_master_password, step_export_copy, step_restart_and_unlock]
