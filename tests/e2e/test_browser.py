"""Browser integration in the window. Off until Settings turns it on; then the browsers' manifests
name tessarn-browser-host, and the independent KeePassXC-Browser client (Node, TweetNaCl; through
the real host, as a browser starts it) asks to be allowed: the window asks "Allow this browser to
use Tessarn?" with a name, Deny refuses and Allow associates. The logins of a site are asked for
once (Allow / Allow always for this site / Deny) and then filled. A page saves a passkey and signs
in with it, each confirmed in the window. Auto-Type types the login the user picks in the window
(username, Tab, password) into a plain X11 window that had the focus, which reads back what it
received; asked while Tessarn's own window has the focus, it types nothing. Settings lists the
browser;
removing it cuts the browser off at once. The dialogs are answered with the pointer in one run
(which also starts the window again: a locked vault answers "not opened") and from the keyboard in
the other (which also locks while a question is open: the browser gets Deny)."""

import json
import os
import queue
import subprocess
import threading
import time

import tessarn_e2e as e2e

PASSWORD = "correct horse 42"
DRIVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "browser_extension.js")
NAME = "org.keepassxc.keepassxc_browser.json"


def manifests():
    home = os.path.expanduser("~")
    config = os.environ.get("XDG_CONFIG_HOME") or os.path.join(home, ".config")
    return {
        "chromium": os.path.join(config, "chromium", "NativeMessagingHosts", NAME),
        "chrome": os.path.join(config, "google-chrome", "NativeMessagingHosts", NAME),
        "firefox": os.path.join(home, ".mozilla", "native-messaging-hosts", NAME),
    }


class TypingTarget:
    """A plain X11 window (tessarn_autotype_target) that takes the focus and reports its keys."""

    def __init__(self):
        self.proc = subprocess.Popen([os.environ["TESSARN_AUTOTYPE_TARGET"], "Sign in - Shop"],
                                     stdout=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        ready = self.lines.get(timeout=20)
        assert ready.startswith("READY "), ready
        self.window = ready.split()[1]

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.strip())

    def focus(self):
        subprocess.run(["xdotool", "windowfocus", "--sync", self.window], check=True)

    def received(self, expected, timeout=20):
        """The characters typed into the window, once `expected`'s length arrived (or the time)."""
        text = ""
        deadline = time.monotonic() + timeout
        while len(text) < len(expected) and time.monotonic() < deadline:
            try:
                line = self.lines.get(timeout=0.5)
            except queue.Empty:
                continue
            if line.startswith("KEY "):
                text += chr(int(line.split()[1]))
        time.sleep(0.5)  # anything typed beyond the login would show now
        while not self.lines.empty():
            line = self.lines.get()
            if line.startswith("KEY "):
                text += chr(int(line.split()[1]))
        return text

    def close(self):
        self.proc.terminate()
        self.proc.wait(10)


class Extension:
    """The Node client as the extension: one command a line, one JSON answer a line."""

    def __init__(self, host_path):
        self.proc = subprocess.Popen(["node", DRIVER, host_path], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        self.answers = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.answers.put(json.loads(line))

    def send(self, command, **args):
        """Sends a command; the returned function waits for its answer (a dialog may be up)."""
        self.proc.stdin.write(json.dumps({"do": command, **args}) + "\n")
        self.proc.stdin.flush()

        def answer(timeout=60):
            try:
                reply = self.answers.get(timeout=timeout)
            except queue.Empty:
                raise e2e.E2EFailure(f"no answer to {command}") from None
            if "driverFailure" in reply:
                raise e2e.E2EFailure(f"{command}: {reply['driverFailure']}")
            return reply
        return answer

    def call(self, command, **args):
        return self.send(command, **args)()

    def close(self):
        self.call("close")
        self.proc.stdin.close()
        self.proc.wait(10)


def main():
    with e2e.App("browser." + os.environ.get("TESSARN_E2E_LANG", "en")) as app:
        es = app.lang == "es"
        keyboard = es  # the Spanish run answers every dialog from the keyboard

        def t(english, spanish):
            return spanish if es else english

        host_path = os.path.join(os.path.dirname(app.exe), "tessarn-browser-host")
        app.click(t("Create new vault", "Crear nueva bóveda"))
        app.type_into(t("Vault name", "Nombre de la bóveda"), "Browser")
        app.type_into(t("Master password", "Contraseña maestra"), PASSWORD)
        app.type_into(t("Confirm password", "Confirmar contraseña"), PASSWORD)
        app.click(t("Create vault", "Crear bóveda"))
        e2e.expect_unlocked(app)
        for title, user, password, url in (("Example", "alice", "alice secret", "https://example.com/login"),
                                           ("Other", "carol", "carol secret", "https://other.org/")):
            app.click(t("New entry", "Nueva entrada"))
            app.find(t("New entry", "Nueva entrada"), e2e.HEADING)
            app.type_into(t("Title", "Título"), title)
            app.type_into(t("Username", "Usuario"), user)
            app.type_into(t("Password", "Contraseña"), password)
            app.type_into("URL", url)
            app.click(t("Save", "Guardar"))
            app.wait_gone(t("New entry", "Nueva entrada"), e2e.HEADING)

        # Off by default: no manifest, and the host answers that Tessarn is not listening.
        assert not any(os.path.exists(f) for f in manifests().values()), "a manifest before it was turned on"
        extension = Extension(host_path)
        reply = extension.call("hello")
        assert reply.get("errorCode") == "5", reply

        app.click(t("Settings", "Ajustes"))
        app.find(t("Browser integration", "Integración con navegadores"), e2e.HEADING)
        switch = t("Fill and save logins in your browsers", "Completar y guardar inicios de sesión en tus navegadores")
        app.click_node(app.scroll_to(switch, e2e.BUTTON))
        app.wait_until(lambda: all(os.path.exists(f) for f in manifests().values()), "the browsers' manifests")
        for browser, file in manifests().items():
            manifest = json.load(open(file))
            assert manifest["name"] == "org.keepassxc.keepassxc_browser", manifest
            assert manifest["path"] == host_path and manifest["type"] == "stdio", manifest
            allowed = manifest["allowed_extensions" if browser == "firefox" else "allowed_origins"]
            assert ("keepassxc-browser@keepassxc.org" if browser == "firefox"
                    else "chrome-extension://oboonakemofpalcgghocfoadofidjkkk/") in allowed, manifest
        app.scroll_to(t("No browser is allowed yet.", "Aún no se ha permitido ningún navegador."), e2e.LABEL)
        app.shot("01-settings-on")

        reply = extension.call("hello")
        assert reply.get("success") == "true", reply

        # Deny, then Allow under a name.
        pending = extension.send("associate")
        app.find(t("Allow this browser to use Tessarn?", "¿Permitir que este navegador use Tessarn?"))
        if keyboard:
            app.key("Escape")
        else:
            app.click(t("Deny", "Denegar"))
        reply = pending()
        assert reply.get("errorCode") == "6", reply
        pending = extension.send("associate")
        app.find(t("Allow this browser to use Tessarn?", "¿Permitir que este navegador use Tessarn?"))
        name = t("Chromium at work", "Chromium del trabajo")
        if keyboard:
            # The name field has the focus with the suggestion selected; Enter allows.
            app.type(name)
            app.shot("02-associate")
            app.key("Return")
        else:
            app.type_into(t("Name of this browser", "Nombre de este navegador"), name)
            app.shot("02-associate")
            app.click(t("Allow", "Permitir"))
        reply = pending()
        assert reply.get("success") == "true" and reply["id"] == name, reply
        app.wait_gone(t("Allow this browser to use Tessarn?", "¿Permitir que este navegador use Tessarn?"))
        reply = extension.call("test-associate")
        assert reply.get("success") == "true", reply

        # A site: asked once; Deny gives nothing.
        pending = extension.send("fill", url="https://other.org/")
        app.find(t("Fill logins on other.org?", "¿Completar inicios de sesión en other.org?"))
        if keyboard:
            app.key("Escape")
        else:
            app.click(t("Deny", "Denegar"))
        reply = pending()
        assert reply.get("errorCode") == "15", reply

        # "Allow always for this site" fills, and is remembered.
        pending = extension.send("fill", url="https://example.com/login")
        app.find(t("Fill logins on example.com?", "¿Completar inicios de sesión en example.com?"))
        app.find(t(f"{name} asks for 1 login: Example.", f"{name} pide 1 inicio de sesión: Example."),
                 contains=True)
        app.shot("03-access")
        if keyboard:
            # Allow has the focus; Shift+Tab reaches "Allow always for this site".
            app.key("shift+Tab")
            app.key("space")
        else:
            app.click(t("Allow always for this site", "Permitir siempre en este sitio"))
        filled = pending()
        assert filled.get("filled") and (filled["username"], filled["password"]) == ("alice", "alice secret"), filled
        filled = extension.call("fill", url="https://example.com/other")
        assert (filled["username"], filled["password"]) == ("alice", "alice secret"), filled
        assert not app.exists(t("Fill logins on example.com?", "¿Completar inicios de sesión en example.com?")), \
            "asked again for a site allowed always"

        # A page saves a passkey, then signs in with it: each confirmed in the window, and what
        # the browser gets back is accepted by @simplewebauthn/server.
        save_title = t("Save a passkey for example.com?", "¿Guardar una passkey para example.com?")
        pending = extension.send("passkey-register", origin="https://example.com", user="alice")
        app.find(save_title)
        app.find(t(f"{name} asks to create a passkey for alice.", f"{name} pide crear una passkey para alice."),
                 contains=True)
        app.shot("03b-passkey-save")
        if keyboard:
            app.key("Return")  # "Save passkey" has the focus
        else:
            app.click(t("Save passkey", "Guardar passkey"))
        registered = pending()
        assert registered.get("verified") is True, registered
        app.wait_gone(save_title)
        sign_title = t("Sign in to example.com with a passkey?", "¿Iniciar sesión en example.com con una passkey?")
        pending = extension.send("passkey-get", origin="https://example.com")
        app.find(sign_title)
        if keyboard:
            app.key("Escape")
        else:
            app.click(t("Cancel", "Cancelar"))
        reply = pending()
        assert reply.get("response", {}).get("errorCode") == 22, reply
        pending = extension.send("passkey-get", origin="https://example.com")
        app.find(sign_title)
        app.find(t(f"{name} asks to sign in as alice.", f"{name} pide iniciar sesión como alice."), contains=True)
        app.shot("03c-passkey-sign-in")
        if keyboard:
            app.key("Return")
        else:
            app.click(t("Sign in", "Iniciar sesión"))
        signed = pending()
        assert signed.get("verified") is True and signed["id"] == registered["id"], signed

        # Auto-Type: the page's window (a plain X11 window here) has the focus when the browser
        # asks; Tessarn asks which login, then types its username, Tab and password into it.
        for user, password, url in (("ann", "Ann pässwörd 1!", "https://shop.example.net/login"),
                                    ("admin", "S3cret/Tab", "https://admin.shop.example.net/")):
            reply = extension.call("save", url=url, login=user, password=password)
            assert reply.get("success") == "true", reply
        target = TypingTarget()
        try:
            type_title = t("Type a login for example.net?", "¿Escribir un inicio de sesión de example.net?")
            # Cancelled: nothing is typed.
            target.focus()
            pending = extension.send("autotype", search="example.net")
            app.find(type_title)
            if keyboard:
                app.key("Escape")
            else:
                app.click(t("Cancel", "Cancelar"))
            reply = pending()
            assert reply.get("errorCode") == "6", reply
            assert target.received("", timeout=1) == "", "typed after Cancel"
            # Confirmed: the login picked, typed into the window that had the focus.
            target.focus()
            pending = extension.send("autotype", search="example.net")
            app.find(type_title)
            app.find(t("asks to type a login into \u201cSign in - Shop\u201d",
                       "pide escribir un inicio de sesión en \u201cSign in - Shop\u201d"), contains=True)
            app.shot("03d-autotype")
            if keyboard:
                # The first login (the best match) has the focus; Return types it.
                app.key("Return")
            else:
                app.click("admin.shop.example.net \u2014 admin", e2e.pyatspi.ROLE_RADIO_BUTTON)
                app.click(t("Type login", "Escribir"))
            reply = pending()
            assert reply.get("success") == "true", reply
            typed = target.received("admin\tS3cret/Tab")
            assert typed == "admin\tS3cret/Tab", repr(typed)
            app.wait_gone(type_title)
            # The other login, with characters the keyboard layout lacks.
            target.focus()
            pending = extension.send("autotype", search="example.net")
            app.find(type_title)
            if keyboard:
                # Tab reaches the second login, Return types it.
                app.key("Tab")
                app.key("Return")
            else:
                app.click("shop.example.net \u2014 ann", e2e.pyatspi.ROLE_RADIO_BUTTON)
                app.click(t("Type login", "Escribir"))
            reply = pending()
            assert reply.get("success") == "true", reply
            typed = target.received("ann\tAnn pässwörd 1!")
            assert typed == "ann\tAnn pässwörd 1!", repr(typed)
            # Asked while Tessarn's own window has the focus: refused, nothing asked or typed.
            app.focus()
            reply = extension.call("autotype", search="example.net")
            assert reply.get("errorCode") == "6", reply
            assert not app.exists(type_title), "asked to type into Tessarn's own window"
            assert target.received("", timeout=1) == "", "typed into the wrong window"
        finally:
            target.close()

        if not keyboard:
            # Started again (a lock): the socket is served from the start, a locked vault
            # answers "not opened", and the association and the site come back with the unlock.
            app.restart()
            app.find(t("Master password", "Contraseña maestra"), e2e.PASSWORD, timeout=30)
            reply = extension.call("hello")
            assert reply.get("success") == "true", reply
            reply = extension.call("test-associate")
            assert reply.get("errorCode") == "1", reply
            app.type_into(t("Master password", "Contraseña maestra"), PASSWORD)
            app.click(t("Unlock", "Desbloquear"))
            e2e.expect_unlocked(app)
            filled = extension.call("fill", url="https://example.com/")
            assert (filled.get("username"), filled.get("password")) == ("alice", "alice secret"), filled
            app.click(t("Settings", "Ajustes"))
            app.find(t("Browser integration", "Integración con navegadores"), e2e.HEADING)

        if keyboard:
            # A lock (the window goes to the background) answers an open question with Deny and
            # closes its dialog. A new connection asks again for the site denied on the last one.
            reply = extension.call("hello")
            assert reply.get("success") == "true", reply
            pending = extension.send("fill", url="https://other.org/")
            app.find(t("Fill logins on other.org?", "¿Completar inicios de sesión en other.org?"))
            e2e.hide_and_restore(app)
            reply = pending()
            assert reply.get("errorCode") == "15", reply
            app.find(t("Master password", "Contraseña maestra"), e2e.PASSWORD, timeout=30)
            assert not app.exists(t("Fill logins on other.org?", "¿Completar inicios de sesión en other.org?")), \
                "the site question outlived the lock"
            reply = extension.call("test-associate")
            assert reply.get("errorCode") == "1", reply
            app.type_into(t("Master password", "Contraseña maestra"), PASSWORD)
            app.key("Return")
            e2e.expect_unlocked(app)
            app.click(t("Settings", "Ajustes"))
            app.find(t("Browser integration", "Integración con navegadores"), e2e.HEADING)

        # Settings lists the browser; removing it refuses the browser from then on.
        app.scroll_to(name, e2e.LABEL)
        app.shot("04-settings-listed")
        app.click(t(f"Remove {name}", f"Quitar {name}"))
        app.scroll_to(t("No browser is allowed yet.", "Aún no se ha permitido ningún navegador."), e2e.LABEL)
        reply = extension.call("test-associate")
        assert reply.get("errorCode") == "8", reply
        extension.close()

        # Off again: the manifests go.
        app.click_node(app.scroll_to(switch, e2e.BUTTON))
        app.wait_until(lambda: not any(os.path.exists(f) for f in manifests().values()), "the manifests to go")
        app.shot("05-settings-off")


e2e.run(main)
