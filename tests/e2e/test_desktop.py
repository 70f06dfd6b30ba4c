"""Tessarn as the desktop reaches it, on no particular desktop (XDG_CURRENT_DESKTOP unset, so
xdg-open runs its generic mode). scripts/run's user install (the `tessarn` launcher and the
desktop entry) is in place. `xdg-open` of an otpauth link starts Tessarn when none runs, and the
link waits for the new vault; `xdg-open` of a .kdbx file while Tessarn runs locks the open vault
and puts that file on the unlock screen, which asks before the only copy of the saved vault is
replaced; `xdg-open` of a link while it runs opens the sheet; `xdg-open` of a .kdbx file starts
Tessarn on that file; a desktop that starts applications over D-Bus (DBusActivatable) gets
Tessarn started by the session bus from scripts/run's service file, on the file it asked for. A SIGTERM while an edit is being saved ends the process with 0 and leaves
a local copy that keepassxc-cli opens, with or without the edit. No log line holds a password or
a one-time-code secret."""

import glob
import os
import signal
import subprocess
import tempfile
import time
import urllib.parse

import tessarn_e2e as e2e

PASSWORD = "correct horse 42"
FILE_PASSWORD = "from keepassxc"
SECRET = "JBSWY3DPEHPK3PXP"
LINK = f"otpauth://totp/Example:alice?secret={SECRET}&issuer=Example"
NOTE = ("Pick a file on this computer or in a synced folder such as Nextcloud, Syncthing or "
        "Dropbox.")


def desktop_env():
    env = dict(os.environ, LANG="en_US.UTF-8", LC_ALL="en_US.UTF-8")
    for name in ("XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION",
                 "GNOME_DESKTOP_SESSION_ID"):
        env.pop(name, None)
    return env


def xdg_open(target, log=None):
    """What a click in a browser or a file manager does on a desktop xdg-open knows nothing of.
    When Tessarn runs, the launched start hands over and ends: xdg-open ends with it."""
    out = open(log, "ab") if log else subprocess.DEVNULL
    try:
        return subprocess.Popen(["xdg-open", target], env=desktop_env(), stdout=out, stderr=out)
    finally:
        if log:
            out.close()


def make_vault(path, title):
    subprocess.run(["keepassxc-cli", "db-create", "-q", "-t", "100", "-p", path],
                   input=f"{FILE_PASSWORD}\n{FILE_PASSWORD}\n", text=True, check=True)
    subprocess.run(["keepassxc-cli", "add", "-q", "-u", "bob", "-p", path, title],
                   input=f"{FILE_PASSWORD}\nentry secret\n", text=True, check=True)


def parent_of(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            # The name in brackets may hold spaces: the fields after it are counted from its end.
            return int(f.read().rsplit(")", 1)[1].split()[1])
    except (OSError, ValueError, IndexError):
        return None


def tessarn_pids(exe):
    """The running Tessarn processes, leaving out a child that one of them has just forked
    (it shows the same executable until it execs the program it starts)."""
    pids = []
    for entry in glob.glob("/proc/[0-9]*/exe"):
        try:
            if os.path.realpath(entry) == os.path.realpath(exe):
                pids.append(int(entry.split("/")[2]))
        except OSError:
            pass
    return [pid for pid in pids if parent_of(pid) not in pids]


class Started:
    """A Tessarn that xdg-open started (a grandchild of ours), in the shape of a Popen."""

    def __init__(self, pid, opener):
        self.pid = pid
        self.opener = opener
        self.returncode = None

    def poll(self):
        if os.path.exists(f"/proc/{self.pid}") and self.opener.poll() is None:
            return None
        # Never waits: the process followed may be gone while xdg-open still runs.
        status = self.opener.poll()
        self.returncode = status if status is not None else -1
        return self.returncode

    def terminate(self):
        try:
            os.kill(self.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass

    def kill(self):
        try:
            os.kill(self.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass

    def wait(self, timeout=None):
        self.returncode = self.opener.wait(timeout=timeout)
        return self.returncode


class OpenedApp(e2e.App):
    """The application as xdg-open starts it, for `target`."""

    def __init__(self, name, target):
        super().__init__(name)
        self.target = target

    def _start_once(self):
        os.makedirs(self.shots_dir, exist_ok=True)
        self._start_portal()
        self.log_path = os.path.join(self.shots_dir, "app.log")
        before = set(tessarn_pids(self.exe))
        opener = xdg_open(self.target, self.log_path)
        deadline = time.monotonic() + 30
        while True:
            started = [p for p in tessarn_pids(self.exe) if p not in before]
            if started:
                break
            if opener.poll() is not None or time.monotonic() > deadline:
                raise e2e.E2EFailure(f"xdg-open {self.target} started no Tessarn "
                                     f"(xdg-open ended with {opener.poll()})")
            time.sleep(0.1)
        self.proc = Started(started[0], opener)
        self.root = self._wait_for_application()
        self.wait_for_window()
        self._wait_for_paint()
        time.sleep(1.0)


def expect_handed_over(opener, what):
    try:
        status = opener.wait(timeout=60)
    except subprocess.TimeoutExpired:
        raise e2e.E2EFailure(f"xdg-open {what} did not end: the start did not hand over")
    if status != 0:
        raise e2e.E2EFailure(f"xdg-open {what} ended with {status}")


class Activated(Started):
    """A Tessarn that the session bus started (no child of ours): it has no exit status to wait
    for, only its end."""

    def __init__(self, pid):
        super().__init__(pid, None)

    def poll(self):
        if os.path.exists(f"/proc/{self.pid}"):
            return None
        self.returncode = 0
        return self.returncode

    def wait(self, timeout=None):
        deadline = None if timeout is None else time.monotonic() + timeout
        while self.poll() is None:
            if deadline is not None and time.monotonic() > deadline:
                raise subprocess.TimeoutExpired(f"pid {self.pid}", timeout)
            time.sleep(0.1)
        return self.returncode


# What GNOME Shell or KDE do for an entry with DBusActivatable=true: Open on the entry's name,
# which the session bus starts when nobody owns it.
DBUS_OPEN = """
import sys
from gi.repository import Gio, GLib
bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
bus.call_sync("org.tessarn.Tessarn", "/org/tessarn/Tessarn", "org.freedesktop.Application", "Open",
              GLib.Variant("(asa{sv})", ([sys.argv[1]], {})), None, Gio.DBusCallFlags.NONE, 60000, None)
"""


class DBusActivatedApp(e2e.App):
    """The application as the session bus starts it, asked to open `uri`."""

    def __init__(self, name, uri):
        super().__init__(name)
        self.uri = uri

    def _start_once(self):
        os.makedirs(self.shots_dir, exist_ok=True)
        self._start_portal()
        before = set(tessarn_pids(self.exe))
        # A desktop session hands its environment (display, locale) to the bus for what it starts.
        subprocess.run(["dbus-update-activation-environment", "--all"], env=desktop_env(), check=True)
        opener = subprocess.run(["/usr/bin/python3", "-c", DBUS_OPEN, self.uri], env=desktop_env(),
                                capture_output=True, text=True, timeout=90)
        if opener.returncode != 0:
            raise e2e.E2EFailure(f"Open over D-Bus failed: {opener.stderr.strip()}")
        started = [p for p in tessarn_pids(self.exe) if p not in before]
        if not started:
            raise e2e.E2EFailure("Open over D-Bus answered, but no Tessarn was started")
        self.proc = Activated(started[0])
        self.root = self._wait_for_application()
        self.wait_for_window()
        self._wait_for_paint()
        time.sleep(1.0)


def main():
    source = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    exe = os.environ["TESSARN_EXE"]
    subprocess.run([os.path.join(source, "scripts", "install-desktop-entry"), exe],
                   env=desktop_env(), check=True, stderr=subprocess.DEVNULL)
    folder = tempfile.mkdtemp(prefix="tessarn-e2e-desktop-")
    shared = os.path.join(folder, "Shared Vault.kdbx")
    other = os.path.join(folder, "other.kdbx")
    make_vault(shared, "Shared login")
    make_vault(other, "Other login")
    logs = []

    # Not running: the link starts Tessarn, and waits for the vault.
    with OpenedApp("desktop", LINK) as app:
        logs.append(app.log_path)
        app.find(NOTE, e2e.LABEL)
        app.shot("01-started-by-a-link")
        e2e.create_vault(app, "Mine", PASSWORD)
        app.find("Add verification code · Example", e2e.HEADING, timeout=30)
        app.shot("02-link-after-create")
        app.key("Escape")
        app.wait_gone("Add verification code · Example", e2e.HEADING)

        # Running: a vault file locks the open vault and comes up on the unlock screen; the saved
        # vault is the only copy, so its replacement is asked first.
        expect_handed_over(xdg_open(shared), "of a vault file")
        app.find("Unlock “Shared Vault.kdbx”", timeout=30)
        app.shot("03-vault-file-while-running")
        app.type_into("Master password", FILE_PASSWORD)
        app.key("Return")
        app.find("Replace the saved vault?", timeout=30)
        app.shot("04-asked-before-replacing")
        app.click("Replace it")
        e2e.expect_unlocked(app)
        app.find("Shared login, bob", e2e.LIST_ITEM, timeout=30)

        # Running: a link opens the sheet.
        expect_handed_over(xdg_open(LINK), "of a link")
        app.find("Add verification code · Example", e2e.HEADING, timeout=30)
        app.key("Escape")
        app.wait_gone("Add verification code · Example", e2e.HEADING)

    # Not running: a vault file starts Tessarn on that file. The saved vault has its linked file
    # now: nothing to ask.
    with OpenedApp("desktop", other) as app:
        logs.append(app.log_path)
        app.find("Unlock “other.kdbx”", timeout=30)
        app.shot("05-started-by-a-vault-file")
        app.type_into("Master password", FILE_PASSWORD)
        app.key("Return")
        e2e.expect_unlocked(app)
        app.find("Other login, bob", e2e.LIST_ITEM, timeout=30)

    # Not running: the desktop asks the session bus, which starts Tessarn on the vault file.
    with DBusActivatedApp("desktop_dbus", "file://" + urllib.parse.quote(shared)) as app:
        app.find("Unlock “Shared Vault.kdbx”", timeout=30)
        app.shot("06-started-over-d-bus")

    # A save in flight when the session ends: exit 0, and a local copy that opens.
    with e2e.App("desktop_sigterm") as app:
        logs.append(app.log_path)
        app.type_into("Master password", FILE_PASSWORD)
        app.key("Return")
        e2e.expect_unlocked(app)
        app.click("New entry")
        app.find("New entry", e2e.HEADING)
        app.type_into("Title", "Written at the end")
        app.click("Save")
        app.proc.send_signal(signal.SIGTERM)
        status = app.proc.wait(timeout=30)
        if status != 0:
            raise e2e.E2EFailure(f"SIGTERM during a save ended Tessarn with {status}")
        local_copy = os.path.join(e2e.data_folder(app), "tessarn_persisted.kdbx")
        titles = e2e.kp_titles(local_copy, FILE_PASSWORD)
        if titles is None or "Other login" not in titles:
            raise e2e.E2EFailure(f"the local copy after SIGTERM holds {titles}")
        leftovers = [f for f in os.listdir(os.path.dirname(local_copy)) if ".tmp" in f]
        if leftovers:
            raise e2e.E2EFailure(f"temporary files left next to the local copy: {leftovers}")
        with open(app.log_path, encoding="utf-8", errors="replace") as f:
            if "SIGTERM: closing" not in f.read():
                raise e2e.E2EFailure("the log does not say why Tessarn closed")

    for path in logs:
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        for secret in (PASSWORD, FILE_PASSWORD, SECRET, "entry secret"):
            if secret in text:
                raise e2e.E2EFailure(f"{path} holds a secret ({secret!r})")


e2e.run(main)
