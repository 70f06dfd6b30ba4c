"""One Tessarn per session, and otpauth links. A second `tessarn otpauth://...` hands the link to
the running window and ends with 0; the window opens the add-code sheet, which a click outside
does not close; the code attached to an entry is the one oathtool computes, read back from the
local copy by keepassxc-cli. A wrong argument is refused in one line. A link that xdg-open hands
on (through the desktop entry scripts/run installs) while the vault is locked, or one given to
the first start, waits for the unlock; Esc or Dismiss ends the sheet. A second process that reaches neither the bus nor the
runtime folder's lock file is refused by the local store's lock, and the local copy stays as it
was."""

import hashlib
import os
import subprocess
import tempfile
import time

import tessarn_e2e as e2e

PASSWORD = "correct horse 42"
SECRET = "JBSWY3DPEHPK3PXP"
LINK = f"otpauth://totp/Example:alice?secret={SECRET}&issuer=Example"
LATER_LINK = f"otpauth://totp/Forge:carol?secret={SECRET}&issuer=Forge"


def start_second(app, *args, env=None):
    """Another start of the executable in the same session, as a launcher or a browser does."""
    run_env = dict(os.environ, LANG="en_US.UTF-8", LC_ALL="en_US.UTF-8")
    run_env.update(env or {})
    return subprocess.run([app.exe, *args], env=run_env, capture_output=True, text=True,
                          timeout=60)


def code_in_vault(path):
    return e2e.kp_cli("show", "-q", "-t", path, "Example", stdin=PASSWORD + "\n").strip()


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def accessibility_bus():
    out = subprocess.run(["dbus-send", "--session", "--print-reply=literal",
                          "--dest=org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus.GetAddress"],
                         capture_output=True, text=True, check=True)
    return out.stdout.strip()


def click_outside_sheet(app):
    """A press on the dimmed list above the sheet."""
    x, y, w, _ = app.window_geometry()
    app.focus()
    subprocess.run(["xdotool", "mousemove", "--sync", str(x + w // 2), str(y + 24)], check=True)
    subprocess.run(["xdotool", "click", "1"], check=True)
    time.sleep(0.8)


def main():
    with e2e.App("otpauth_links") as app:
        e2e.create_vault(app, "Links", PASSWORD)
        app.click("New entry")
        app.find("New entry", e2e.HEADING)
        app.type_into("Title", "Example")
        app.type_into("Username", "alice")
        app.click("Save")
        app.wait_gone("New entry", e2e.HEADING)
        app.find("Example, alice", e2e.LIST_ITEM)
        local_copy = os.path.join(e2e.data_folder(app), "tessarn_persisted.kdbx")

        # A second start hands the link over and ends; the running window shows the sheet.
        second = start_second(app, LINK)
        if second.returncode != 0:
            raise e2e.E2EFailure(f"the second start ended with {second.returncode}: "
                                 f"{second.stderr.strip()}")
        app.find("Add verification code · Example", e2e.HEADING)
        app.find("alice", e2e.LABEL)
        app.shot("01-sheet-from-second-start")
        # Enter in the search (filled with the issuer) goes to the logins, Enter attaches.
        app.key("Return")
        app.key("Return")
        e2e.expect_toast(app, 'Verification code added to "Example"')
        app.wait_gone("Add verification code · Example", e2e.HEADING)
        app.shot("02-attached")
        for _ in range(2):  # a period may turn between the two reads
            stored, expected = code_in_vault(local_copy), e2e.oathtool_code(SECRET)
            if stored == expected:
                break
            time.sleep(1.2)
        if stored != expected:
            raise e2e.E2EFailure(f"keepassxc-cli reads {stored!r}, oathtool says {expected!r}")

        # Anything else is refused in one line, and the window changes nothing.
        refused = start_second(app, "/home/alice/vault.kdbx")
        if refused.returncode != 2 or refused.stderr.count("\n") != 1 or \
                "does not exist" not in refused.stderr:
            raise e2e.E2EFailure(f"a missing file gave {refused.returncode}: {refused.stderr!r}")
        time.sleep(1.0)
        if app.exists("Add verification code", contains=True):
            raise e2e.E2EFailure("a refused argument opened the sheet")

        # A link that comes while the vault is locked waits for the unlock. This one comes the
        # desktop's way: xdg-open finds the handler that scripts/run registers.
        app.click("Lock vault")
        app.find("Welcome back", timeout=30)
        source = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
        subprocess.run([os.path.join(source, "scripts", "install-desktop-entry"), app.exe],
                       check=True)
        if subprocess.run(["xdg-open", LATER_LINK], timeout=60).returncode != 0:
            raise e2e.E2EFailure("xdg-open did not hand the link on")
        time.sleep(2.0)  # the launched start has handed over by now (or never will)
        if app.exists("Add verification code · Forge", e2e.HEADING):
            raise e2e.E2EFailure("the sheet opened over the unlock screen")
        app.type_into("Master password", PASSWORD)
        app.click("Unlock")
        e2e.expect_unlocked(app)
        app.find("Add verification code · Forge", e2e.HEADING, timeout=30)
        # A click outside keeps the sheet and its link; Dismiss ends it.
        click_outside_sheet(app)
        app.find("Add verification code · Forge", e2e.HEADING)
        app.shot("03-sheet-after-unlock-and-outside-click")
        app.click("Dismiss")
        app.wait_gone("Add verification code · Forge", e2e.HEADING)

        # A process that reaches neither the session bus nor this runtime folder (another
        # login of the same user): only the store's lock keeps it off the local copy. It starts,
        # says so on its unlock screen and on its error output, and writes nothing. (Without a
        # session bus Qt offers no accessibility, so it is watched from outside.)
        before = sha256(local_copy)
        other_runtime = tempfile.mkdtemp(prefix="rival-runtime.", dir=os.environ["HOME"])
        log_path = os.path.join(app.shots_dir, "rival.log")
        rival_env = dict(os.environ, LANG="en_US.UTF-8", LC_ALL="en_US.UTF-8",
                         DBUS_SESSION_BUS_ADDRESS=f"unix:path={other_runtime}/no-bus",
                         XDG_RUNTIME_DIR=other_runtime)
        with open(log_path, "wb") as log:
            rival = subprocess.Popen([app.exe], env=rival_env, stdout=log, stderr=log)
        try:
            def refused_in_log():
                with open(log_path, encoding="utf-8", errors="replace") as f:
                    return "another Tessarn process is using this vault's local copy" in f.read()
            app.wait_until(refused_in_log, "the rival's refusal", timeout=60)
            if rival.poll() is not None:
                raise e2e.E2EFailure(f"the rival ended with {rival.returncode}")
            def rival_windows():
                return subprocess.run(["xdotool", "search", "--onlyvisible", "--pid",
                                       str(rival.pid)], capture_output=True, text=True).stdout.split()
            app.wait_until(rival_windows, "the rival's window")
            time.sleep(1.0)  # its first frame
            subprocess.run(["import", "-window", rival_windows()[-1],
                            os.path.join(app.shots_dir, "04-rival-refused.png")], check=False)
        finally:
            rival.terminate()
            rival.wait(timeout=20)
        if sha256(local_copy) != before:
            raise e2e.E2EFailure("the rival process changed the local copy")
        # The first window still works.
        app.find("Example, alice", e2e.LIST_ITEM)

        # A first start with a link keeps it until the vault is unlocked.
        app.args = [LATER_LINK]
        app.restart()
        app.find("Welcome back", timeout=30)
        app.type_into("Master password", PASSWORD)
        app.click("Unlock")
        e2e.expect_unlocked(app)
        app.find("Add verification code · Forge", e2e.HEADING, timeout=30)
        app.key("Escape")
        app.wait_gone("Add verification code · Forge", e2e.HEADING)


e2e.run(main)
