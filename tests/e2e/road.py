"""The main road a user walks, shared by the road test and its benchmark: one `Road` carries the
running application, the files the road makes and what the vault should hold, and each step is a
function of it."""

import os
import re
import tempfile
import time

import tessarn_e2e as e2e


class Road:
    def __init__(self, app, folder=None, base_entries=0):
        self.app = app
        self.lang = app.lang
        self.scheme = app.scheme
        self.folder = folder or tempfile.mkdtemp(prefix="tessarn-road-")
        self.password = "road master pw 1"
        self.vault_title = "Road"  # the name the list's title shows
        self.linked_path = None  # the linked vault file, once linked
        # What the vault should hold: title -> {attribute: value}, with keepassxc-cli's names
        # (UserName, Password, URL, Notes; absent means empty). Bank also has a one-time code
        # (OTP_SECRET).
        self.entries = {}
        # Entries of a vault file the road opened instead of creating one (the benchmark's
        # 10,000): counted, not followed one by one; their rows hide the road's, so those are
        # found by searching for their titles.
        self.base_entries = base_entries
        self.unlocked_at = 0.0   # when the list last came up after an unlock (monotonic)
        self._step = 0

    def t(self, english, spanish):
        """The text the user sees in the running language."""
        return spanish if self.lang == "es" else english

    def shot(self, name):
        """A screenshot per step, numbered in the order the road takes them."""
        self._step += 1
        return self.app.shot(f"{self._step:02d}-{name}")

    def path(self, name):
        return os.path.join(self.folder, name)

    def linked_name(self):
        """The linked file's name as the unlock screen and the list's title show it."""
        name = os.path.basename(self.linked_path)
        return name, name[:-5] if name.lower().endswith(".kdbx") else name


# --- what the user sees and what is on disk ------------------------------------------------------

OTP_SECRET = "JBSWY3DPEHPK3PXP"


def local_copy(road):
    """The local copy of the vault in the application's data folder."""
    return os.path.join(e2e.data_folder(road.app), "tessarn_persisted.kdbx")


def pending_mark(road):
    return os.path.join(e2e.data_folder(road.app), "tessarn_pending_push")


def row_name(title, fields):
    """The accessible name of an entry's row: title and the user name (or the URL's host)."""
    subtitle = fields.get("UserName") or fields.get("URL", "").split("://")[-1].split("/")[0] or "—"
    return f"{title}, {subtitle}"


def expect_header(road):
    """The list's title area: the vault name and the entry count."""
    n = len(road.entries) + road.base_entries
    count = road.t("1 entry", "1 entrada") if n == 1 else road.t(f"{n} entries", f"{n} entradas")
    road.app.find(f"Tessarn, {road.vault_title} · {count}", e2e.HEADING, timeout=30)


def expect_rows(road):
    """Every entry the vault should hold has its row in the list."""
    expect_header(road)
    for title, fields in road.entries.items():
        show_row(road, title)
        road.app.find(row_name(title, fields), e2e.LIST_ITEM)
    if road.base_entries:
        search(road, "")


def search(road, text):
    """Types `text` into the list's search field (empty: every entry again)."""
    app = road.app
    app.click_node(app.find(road.t("Search entries…", "Buscar entradas…")))
    app.key("ctrl+a", "BackSpace")
    if text:
        app.type(text)


def show_row(road, title):
    """In a big vault the entry's row is found by its title: an equal title comes first."""
    if road.base_entries:
        search(road, title)


def expect_on_disk(road, path, fields=("UserName", "Password", "URL", "Notes")):
    """The vault file at `path`, as keepassxc-cli reads it, holds exactly road.entries."""
    if road.base_entries:
        # One export instead of a keepassxc-cli run per field: each run derives the key again.
        every = e2e.kp_entries(path, road.password)
        stored = {fields.get("Title"): fields for fields in every}
        missing = sorted(set(road.entries) - set(stored))
        if missing or len(every) != len(road.entries) + road.base_entries:
            raise e2e.E2EFailure(f"{os.path.basename(path)} holds {len(every)} entries, "
                                 f"{len(road.entries)} + {road.base_entries} expected; "
                                 f"missing {missing}")
    else:
        titles = e2e.kp_titles(path, road.password)
        if titles != sorted(road.entries):
            raise e2e.E2EFailure(f"{os.path.basename(path)} holds {titles}, expected {sorted(road.entries)}")
    for title, expected in road.entries.items():
        for name in fields:
            got = stored[title].get(name, "") if road.base_entries else \
                e2e.kp_attribute(path, road.password, title, name)
            if got != expected.get(name, ""):
                raise e2e.E2EFailure(f"{os.path.basename(path)}: {title}.{name} is {got!r}, "
                                     f"expected {expected.get(name, '')!r}")


def stored_fields(path, password, title):
    """The fields of the entry titled `title` in a vault file, from one export."""
    return next((f for f in e2e.kp_entries(path, password) if f.get("Title") == title), {})


def in_list(road):
    """Back to the entry list from a screen above it."""
    road.app.find(road.t("Lock vault", "Bloquear bóveda"), e2e.BUTTON)


def fill_editor(road, fields, otp=None):
    t = road.t
    if "Title" in fields:
        road.app.type_into(t("Title", "Título"), fields["Title"])
    if "UserName" in fields:
        road.app.type_into(t("Username", "Usuario"), fields["UserName"])
    if "Password" in fields:
        road.app.type_into(t("Password", "Contraseña"), fields["Password"])
    if "URL" in fields:
        road.app.type_into("URL", fields["URL"])
    if otp:
        road.app.type_into(t("One-time code (otpauth:// or base32)",
                             "Código de un solo uso (otpauth:// o base32)"), otp)
    if "Notes" in fields:
        road.app.type_into(t("Notes", "Notas"), fields["Notes"])


def open_detail(road, title):
    show_row(road, title)
    road.app.click(row_name(title, road.entries[title]), e2e.LIST_ITEM)
    road.app.find(title, e2e.HEADING)


def expect_detail(road, title, shot=None, more=None):
    """Opens the entry and checks what its detail screen shows against road.entries (the
    password revealed), then goes back to the list. `more` checks what else it shows."""
    app, t = road.app, road.t
    fields = road.entries[title]
    open_detail(road, title)
    app.find(t("Username", "Usuario") + ": " + (fields.get("UserName") or "—"), e2e.LABEL)
    password = fields.get("Password", "")
    # Hidden: one bullet per character, 8 to 14.
    app.find(t("Password", "Contraseña") + ": " + "•" * max(8, min(14, len(password))), e2e.LABEL)
    if password:
        app.click(t("Reveal", "Mostrar"))
        app.find(t("Password", "Contraseña") + ": " + password, e2e.LABEL)
    if fields.get("URL"):
        app.find("URL: " + fields["URL"], e2e.LABEL)
    if fields.get("Notes"):
        app.find(t("Notes", "Notas") + ": " + fields["Notes"], e2e.LABEL)
    if more:
        more()
    if shot:
        road.shot(shot)
    back(road)
    in_list(road)


def back(road):
    road.app.click(road.t("Back", "Atrás"))


def unlock(road, title, wrong_first=True):
    """The unlock screen for `title` (a saved vault or the linked file): a wrong password is
    refused, the right one opens the list."""
    app, t = road.app, road.t
    app.find(t("Welcome back", "Bienvenido de nuevo"), timeout=30)
    app.find(t(f"Unlock “{title}”", f"Desbloquear “{title}”"))
    if wrong_first:
        refuse_wrong_password(road)
    app.type_into(t("Master password", "Contraseña maestra"), road.password)
    app.click(t("Unlock", "Desbloquear"))
    e2e.expect_unlocked(app)
    road.unlocked_at = time.monotonic()


def refuse_wrong_password(road):
    app, t = road.app, road.t
    app.type_into(t("Master password", "Contraseña maestra"), "not the password")
    app.key("Return")
    wrong = t("Wrong master password — try again",
              "Contraseña maestra incorrecta — inténtalo de nuevo")
    app.wait_until(lambda: e2e.error_text(app) == wrong,
                   "the wrong-password error", timeout=60)
    road.shot("unlock-wrong-password")


SILENT_PULL_DELAY = 3.0  # the list pulls from the linked file this long after it comes up


def refresh_idle(road):
    """Whether "Refresh from cloud" is idle: while a pull runs it shows a spinner instead of its
    icon and ignores presses (toolkits report it enabled all the same)."""
    buttons = road.app.find_all(road.t("Refresh from cloud", "Actualizar desde la nube"), e2e.BUTTON)
    return bool(buttons) and not any(road.app._showing(node) for node in road.app._walk(buttons[0])
                                     if node is not buttons[0])


def settle_silent_pull(road):
    """Waits until the silent pull after the last unlock has run (on a big vault it takes
    seconds): a file changed while it reads would be half pulled, and a press of "Refresh from
    cloud" meanwhile is ignored."""
    time.sleep(max(0.0, road.unlocked_at + SILENT_PULL_DELAY + 0.5 - time.monotonic()))
    road.app.wait_until(lambda: refresh_idle(road), "the silent pull to end", timeout=120)


def lock(road):
    road.app.click(road.t("Lock vault", "Bloquear bóveda"))
    road.app.find(road.t("Welcome back", "Bienvenido de nuevo"), timeout=30)


# --- the first half of the road --------------------------------------------------------------------

def step_create_vault(road):
    app, t = road.app, road.t
    app.find(t("Unlock your vault", "Desbloquea tu bóveda"))
    app.click(t("Create new vault", "Crear nueva bóveda"))
    app.type_into(t("Vault name", "Nombre de la bóveda"), road.vault_title)
    app.type_into(t("Master password", "Contraseña maestra"), road.password)
    app.type_into(t("Confirm password", "Confirmar contraseña"), road.password)
    road.shot("create-form")
    app.click(t("Create vault", "Crear bóveda"))
    e2e.expect_unlocked(app)
    app.find(t("No entries yet", "Aún no hay entradas"))
    expect_header(road)
    road.shot("created")
    app.wait_until(lambda: os.path.exists(local_copy(road)), "the local copy")
    expect_on_disk(road, local_copy(road))


def step_add_entries(road):
    app, t = road.app, road.t
    new_entries = [
        ("Mail", {"UserName": "alice@example.com", "Password": "mail pw 1",
                  "URL": "https://mail.example.com"}, None),
        ("Bank", {"UserName": "alice", "URL": "https://bank.example"}, OTP_SECRET),
        ("Router", {"Notes": "admin page on port 8080"}, None),
    ]
    for title, fields, otp in new_entries:
        app.click(t("New entry", "Nueva entrada"))
        app.find(t("New entry", "Nueva entrada"), e2e.HEADING)
        fill_editor(road, dict(fields, Title=title), otp)
        road.shot(f"editor-{title.lower()}")
        app.click(t("Save", "Guardar"))
        app.wait_gone(t("New entry", "Nueva entrada"), e2e.HEADING)
        road.entries[title] = dict(fields)
        show_row(road, title)
        app.find(row_name(title, fields), e2e.LIST_ITEM)
    expect_rows(road)
    road.shot("three-entries")

    # What each entry shows.
    expect_detail(road, "Mail", "detail-mail")
    expect_detail(road, "Bank", "detail-bank-code", lambda: e2e.expect_code_matches_oathtool(
        app, OTP_SECRET, t("One-time code", "Código de un solo uso")))
    expect_detail(road, "Router", "detail-router-notes")

    expect_on_disk(road, local_copy(road))
    otp = (stored_fields(local_copy(road), road.password, "Bank").get("otp", "")
           if road.base_entries else e2e.kp_attribute(local_copy(road), road.password, "Bank", "otp"))
    if f"secret={OTP_SECRET}" not in otp:
        raise e2e.E2EFailure(f"the stored one-time code is {otp!r}")


def step_lock_unlock(road):
    lock(road)
    road.shot("locked")
    if road.linked_path:
        file_name, road.vault_title = road.linked_name()
        unlock(road, file_name)
    else:
        # A vault without a linked file is the saved vault from now on; the name typed when it
        # was created named only that session.
        road.vault_title = road.t("Saved vault", "Bóveda guardada")
        unlock(road, road.vault_title)
    expect_rows(road)
    road.shot("unlocked")


def step_link_vault_file(road):
    """Links a vault file another device keeps (written here by keepassxc-cli with the same
    master password and one entry of its own): the refresh action of a vault without a linked
    file asks for one. The vault and the file are merged and the merge pushed to the file."""
    app, t = road.app, road.t
    road.linked_path = road.path("shared.kdbx")
    pw = road.password
    e2e.kp_cli("db-create", "-q", "-t", "100", "-p", road.linked_path, stdin=f"{pw}\n{pw}\n")
    e2e.kp_cli("add", "-q", "-u", "carol", "--url", "https://wiki.example.org", "-p",
               road.linked_path, "Wiki", stdin=f"{pw}\nwiki pw\n")
    app.click(t("Refresh from cloud", "Actualizar desde la nube"))
    e2e.file_picker_choose(app, road.linked_path)
    # The file shares no past with this vault: counted as merged without an ancestor, every
    # entry of either side is new, and none is deleted.
    added = len(road.entries) + 1
    e2e.expect_toast(app, t(f"Merged: {added} added", f"Combinado: {added} agregadas"))
    road.shot("linked-merged")
    road.entries["Wiki"] = {"UserName": "carol", "Password": "wiki pw", "URL": "https://wiki.example.org"}
    expect_rows(road)
    app.wait_until(lambda: e2e.kp_titles(road.linked_path, pw) == sorted(road.entries),
                   "the merge pushed to the linked file", timeout=30)
    expect_on_disk(road, road.linked_path)
    expect_on_disk(road, local_copy(road))
    assert not os.path.exists(pending_mark(road)), "a push is still pending"

    app.click(t("Settings", "Ajustes"))
    app.find(t("Sync: Files · shared.kdbx", "Sincronización: Files · shared.kdbx"))
    app.find(t("Entries", "Entradas") + f": {len(road.entries)}")
    # "just now" turns into "1m ago" when a loaded machine takes a minute between the push and here.
    node = app.find(t("Last synced: ", "Última sincronización: "), contains=True)
    synced = f"{node.name or ''} {node.description or ''}"
    assert re.search(r": (just now|ahora mismo|[1-5]m ago|hace [1-5] ?min)", synced), synced
    road.shot("settings-linked")
    back(road)
    in_list(road)



def step_pull_remote_changes(road):
    """Another device adds an entry to the linked file, then edits one: with the vault open, each
    change reaches the list by itself (the linked file is watched), with no click."""
    app, t = road.app, road.t
    pw, linked = road.password, road.linked_path
    settle_silent_pull(road)
    e2e.kp_cli("add", "-q", "-u", "dave", "--url", "https://forum.example.net", "-p", linked,
               "Forum", stdin=f"{pw}\nforum pw\n")
    road.entries["Forum"] = {"UserName": "dave", "Password": "forum pw",
                             "URL": "https://forum.example.net"}
    e2e.expect_toast(app, t("Merged: 1 added", "Combinado: 1 agregadas"))
    app.find(row_name("Forum", road.entries["Forum"]), e2e.LIST_ITEM)
    road.shot("pulled-by-itself")
    e2e.kp_cli("edit", "-q", "-u", "alice@mail.example.com", "-p", linked, "Mail",
               stdin=f"{pw}\nmail pw 2\n")
    road.entries["Mail"].update({"UserName": "alice@mail.example.com", "Password": "mail pw 2"})
    e2e.expect_toast(app, t("Merged: 1 updated", "Combinado: 1 actualizadas"))
    road.shot("pulled")
    expect_rows(road)
    expect_detail(road, "Mail", "pulled-mail-detail")
    expect_detail(road, "Forum")
    expect_on_disk(road, local_copy(road))
    expect_on_disk(road, linked)
    assert not os.path.exists(pending_mark(road)), "a push is pending after a pull"


def edit_offline(road, title, field, value):
    """Edits one field of an entry while the linked file is away: the save keeps it locally
    and says so, and the list shows it pending."""
    app, t = road.app, road.t
    labels = {"UserName": t("Username", "Usuario"), "Notes": t("Notes", "Notas")}
    old_row = row_name(title, road.entries[title])
    open_detail(road, title)
    app.click(t("Edit entry", "Editar entrada"))
    app.find(t("Edit entry", "Editar entrada"), e2e.HEADING)
    app.type_into(labels[field], value)
    app.click(t("Save", "Guardar"))
    e2e.expect_toast(app, t("Saved locally · will sync on next unlock",
                            "Guardado localmente · se sincronizará al próximo desbloqueo"))
    road.shot(f"saved-offline-{title.lower()}")
    road.entries[title][field] = value
    back(road)
    in_list(road)
    if row_name(title, road.entries[title]) != old_row:
        app.wait_gone(old_row, e2e.LIST_ITEM)
    app.find(pending_text(road), e2e.ALERT)
    assert os.path.exists(pending_mark(road)), "no pending mark after an offline edit"
    expect_on_disk(road, local_copy(road))


def pending_text(road):
    return road.t("Changes pending sync", "Cambios pendientes de sincronizar")


def step_offline_edit(road):
    """The linked file goes away (a drive not mounted): an edit is kept locally and marked
    pending; a retry while it is still away keeps it pending and shows the file missing; once
    the file is back, a retry pushes it. A second offline edit is pushed by the next unlock."""
    app, t = road.app, road.t
    linked = road.linked_path
    away = linked + ".away"
    missing = t("Vault file is missing or was moved", "El archivo de la bóveda falta o fue movido")
    synced = t("Offline changes synced", "Cambios sin conexión sincronizados")

    os.rename(linked, away)
    edit_offline(road, "Router", "Notes", "admin page moved to port 8443")
    road.shot("pending-banner")

    # Still away: the retry keeps the change pending and says the file is missing.
    app.click(t("Retry", "Reintentar"))
    app.find(missing, e2e.ALERT)
    app.find(t("Choose file", "Elegir archivo"), e2e.BUTTON)
    app.find(pending_text(road), e2e.ALERT)
    road.shot("retry-file-missing")
    assert os.path.exists(pending_mark(road))

    # Back again: the watch of the linked file sees it return and pushes the change by itself.
    os.rename(away, linked)
    app.wait_gone(pending_text(road), e2e.ALERT, timeout=60)
    app.wait_gone(missing, e2e.ALERT)
    road.shot("retry-synced")
    assert not os.path.exists(pending_mark(road)), "the pending mark stayed after the push"
    expect_on_disk(road, linked)
    expect_on_disk(road, local_copy(road))

    # Away again for a second edit; this time the unlock after the file came back pushes it.
    os.rename(linked, away)
    edit_offline(road, "Bank", "UserName", "alice.b")
    lock(road)
    os.rename(away, linked)
    file_name, road.vault_title = road.linked_name()  # the list shows it without ".kdbx"
    unlock(road, file_name, wrong_first=False)
    e2e.expect_toast(app, synced)
    road.shot("offline-change-synced")
    expect_rows(road)
    app.wait_gone(pending_text(road), e2e.ALERT)
    assert not os.path.exists(pending_mark(road)), "the pending mark stayed after the push"
    expect_on_disk(road, linked)
    expect_on_disk(road, local_copy(road))
    expect_detail(road, "Router", "router-after-sync")
    expect_detail(road, "Bank")


__all__ = ["Road", "e2e"]
