"""Drives the real tessarn executable as a user would: finds controls in its accessibility tree
(AT-SPI, python3-pyatspi), clicks them at their place on the screen and types with xdotool (Qt
Quick ignores AT-SPI's press action and offers no editable text), and saves screenshots.

Run a test through run.sh (a private session bus, keyring, accessibility bus and Xvfb):

import tessarn_e2e as e2e

    with e2e.App("test_unlock") as app:
        app.click("Create new vault")
        app.type_into("Master password", "secret")
        app.shot("create-form")
"""

import ctypes
import os
import shutil
import subprocess
import sys
import time
import xml.etree.ElementTree as ElementTree

import pyatspi
from gi.repository import Atspi

DEFAULT_TIMEOUT = 20.0

# The roles used by Tessarn's controls, by the names tests use.
BUTTON = pyatspi.ROLE_PUSH_BUTTON
PASSWORD = pyatspi.ROLE_PASSWORD_TEXT
TEXT = pyatspi.ROLE_TEXT
ENTRY = pyatspi.ROLE_ENTRY
HEADING = pyatspi.ROLE_HEADING
LABEL = pyatspi.ROLE_LABEL
STATIC = pyatspi.ROLE_STATIC
DIALOG = pyatspi.ROLE_DIALOG
ALERT = pyatspi.ROLE_ALERT
LIST_ITEM = pyatspi.ROLE_LIST_ITEM


class E2EFailure(AssertionError):
    pass


def _env_path(name, default=None):
    value = os.environ.get(name, default)
    if not value:
        raise E2EFailure(f"{name} is not set (run through tests/e2e/run.sh)")
    return value


def fixtures_dir():
    return os.environ.get("TESSARN_FIXTURES_DIR", "")


def _xdotool(*args):
    subprocess.run(["xdotool", *[str(a) for a in args]], check=True)


def _pointer():
    out = subprocess.run(["xdotool", "getmouselocation", "--shell"], capture_output=True, text=True)
    values = dict(line.split("=", 1) for line in out.stdout.split() if "=" in line)
    try:
        return int(values["X"]), int(values["Y"])
    except (KeyError, ValueError):
        return None


def _move_pointer(x, y):
    # "mousemove --sync" waits for the pointer to move: to where it already is, that is a wait
    # of about 15 seconds for nothing.
    if _pointer() != (x, y):
        _xdotool("mousemove", "--sync", x, y)


def _safe(call, default=None):
    try:
        return call()
    except Exception:  # the tree changes under us while we read it
        return default


class App:
    """One run of the application; a context manager that stops it at the end."""

    def __init__(self, test_name, args=(), env=None, scheme=None, lang=None, data_dir=None):
        """`scheme` is "light" or "dark", `lang` "en" or "es" (defaults: TESSARN_E2E_SCHEME,
        TESSARN_E2E_LANG, else light and English). `data_dir` replaces the application's data
        folder (a fresh one gives a first start; the keychain stays that of the session)."""
        self.test_name = test_name
        self.scheme = scheme or os.environ.get("TESSARN_E2E_SCHEME", "light")
        self.lang = lang or os.environ.get("TESSARN_E2E_LANG", "en")
        self.data_dir = data_dir
        self.portal = None
        self.exe = _env_path("TESSARN_EXE")
        self.args = list(args)
        self.extra_env = dict(env or {})
        self.shots_dir = os.path.join(os.environ.get("TESSARN_E2E_SHOTS", "e2e-shots"), test_name)
        self.proc = None
        self.root = None
        self.log_path = None

    # --- life cycle ---------------------------------------------------------------------------

    def __enter__(self):
        try:
            self.start()
        except BaseException:
            # No __exit__ follows a failed start: the stand-in portal would outlive the test
            # and hold its output open, and CTest would wait for it until the time-out.
            self.stop()
            raise
        return self

    def __exit__(self, kind, value, trace):
        if value is not None:
            self.shot("failure")
            self.dump_tree()
        self.stop()
        return False

    def start(self, attempts=3):
        """Starts the application. Now and then the accessibility client library keeps a
        snapshot of the first screen without a single name (see README); such a run is
        restarted."""
        for attempt in range(attempts):
            self._start_once()
            deadline = time.monotonic() + 5
            while time.monotonic() < deadline:
                page = [n for n in self.find_all(showing=False) if _safe(lambda: n.getRoleName()) == "page tab"]
                if page and any(_safe(lambda: n.name) for n in self.find_all(showing=False)
                                if n is not self.root and _safe(lambda: n.getRoleName()) != "frame"):
                    return self
                time.sleep(0.3)
            if attempt + 1 < attempts:
                self.stop()
        raise E2EFailure("the accessibility tree names no control")

    def _start_once(self):
        os.makedirs(self.shots_dir, exist_ok=True)
        env = dict(os.environ)
        locale = "es_ES.UTF-8" if self.lang == "es" else "en_US.UTF-8"
        env.update({"LANG": locale, "LC_ALL": locale})
        env.pop("LANGUAGE", None)
        if self.data_dir:
            os.makedirs(self.data_dir, exist_ok=True)
            env["XDG_DATA_HOME"] = self.data_dir
        # The application makes itself non-dumpable, which keeps a user other than root from
        # reading its memory (secrets_in_memory); only then is it asked to stay readable.
        if os.geteuid() != 0:
            env["TESSARN_TEST_KEEP_READABLE"] = "1"
        env.update(self.extra_env)
        self._start_portal()
        first = self.log_path is None
        self.log_path = os.path.join(self.shots_dir, "app.log")
        log = open(self.log_path, "wb" if first else "ab")
        self.proc = subprocess.Popen([self.exe, *self.args], env=env, stdout=log, stderr=log)
        self.root = self._wait_for_application()
        self.wait_for_window()
        # Reading the tree while the first screen is still being built can leave the client
        # library holding a snapshot of half-made controls (no names, wrong roles); the first
        # look waits until the window shows the application's content.
        self._wait_for_paint()
        time.sleep(1.0)

    def _wait_for_paint(self, timeout=DEFAULT_TIMEOUT * 3):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            geometry = self.window_geometry()
            if geometry and geometry[2] > 1:
                x, y, w, h = geometry
                out = subprocess.run(["import", "-window", "root", "-crop", f"{w}x{h}+{x}+{y}",
                                      "+repage", "-format", "%k", "info:"],
                                     capture_output=True, text=True)
                # The background gradient alone has many colours; an unpainted window has one.
                if out.stdout.strip().isdigit() and int(out.stdout.strip()) > 100:
                    return
            time.sleep(0.3)
        raise E2EFailure("the window was never painted")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None
        self.root = None
        self._stop_portal()
        # The accessibility registry drops the application a moment after it quit.
        time.sleep(1.0)

    def _start_portal(self):
        stub = os.environ.get("TESSARN_PORTAL_STUB")
        if not stub or self.portal:
            return
        # The portal's colour-scheme: 1 prefers dark, 2 prefers light; no change later.
        value = "1" if self.scheme == "dark" else "2"
        self.portal = subprocess.Popen([stub, value, value], stdout=subprocess.PIPE, text=True)
        if self.portal.stdout.readline().strip() != "ready":
            raise E2EFailure("the stand-in desktop portal did not start")

    def _stop_portal(self):
        if self.portal:
            self.portal.terminate()
            self.portal.wait()
            self.portal = None

    def restart(self):
        self.stop()
        return self.start()

    def _application(self):
        """The application's accessible object as the registry lists it now (a cached one can
        go stale while the application builds its tree)."""
        desktop = pyatspi.Registry.getDesktop(0)
        _safe(lambda: desktop.set_cache_mask(Atspi.Cache.NONE))
        _safe(lambda: desktop.clear_cache())
        for i in range(_safe(lambda: desktop.childCount, 0)):
            app = _safe(lambda: desktop.getChildAtIndex(i))
            if app is not None and _safe(lambda: app.get_process_id(), -1) == self.proc.pid:
                # Qt does not announce every change of a name, a state or the children, so
                # nothing is cached: every look reads the application's tree afresh.
                _safe(lambda: app.set_cache_mask(Atspi.Cache.NONE))
                return app
        return None

    def _wait_for_application(self, timeout=DEFAULT_TIMEOUT * 4):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise E2EFailure(f"tessarn exited with {self.proc.returncode}; see {self.log_path}")
            app = self._application()
            if app is not None:
                return app
            time.sleep(0.2)
        desktop = pyatspi.Registry.getDesktop(0)
        listed = [(_safe(lambda: a.name), _safe(lambda: a.get_process_id()))
                  for a in (_safe(lambda: desktop.getChildAtIndex(i))
                            for i in range(_safe(lambda: desktop.childCount, 0)))]
        bus = subprocess.run(["dbus-send", "--session", "--print-reply", "--reply-timeout=5000",
                              "--dest=org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus.GetAddress"],
                             capture_output=True, text=True)
        raise E2EFailure(f"tessarn (process {self.proc.pid}) did not appear on the accessibility "
                         f"bus; it lists {listed}; the bus launcher answers "
                         f"{(bus.stdout + bus.stderr).strip()!r}")

    def window_id(self):
        """The application's main window: the largest mapped window of its process."""
        out = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(self.proc.pid)],
                             capture_output=True, text=True)
        best, best_area = None, 0
        for wid in out.stdout.split():
            geometry = self._geometry(wid)
            if geometry and geometry[2] * geometry[3] > best_area:
                best, best_area = wid, geometry[2] * geometry[3]
        return best

    @staticmethod
    def _geometry(wid):
        out = subprocess.run(["xdotool", "getwindowgeometry", "--shell", wid],
                             capture_output=True, text=True)
        values = dict(line.split("=", 1) for line in out.stdout.split() if "=" in line)
        try:
            return tuple(int(values[k]) for k in ("X", "Y", "WIDTH", "HEIGHT"))
        except (KeyError, ValueError):
            return None

    def wait_for_window(self, timeout=DEFAULT_TIMEOUT):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            wid = self.window_id()
            if wid:
                # No window manager under Xvfb: focus the window ourselves.
                _safe(lambda: _xdotool("windowfocus", "--sync", wid))
                return wid
            time.sleep(0.2)
        raise E2EFailure("no Tessarn window")

    def focus(self):
        wid = self.window_id()
        if wid:
            _safe(lambda: _xdotool("windowfocus", "--sync", wid))

    # --- finding controls -----------------------------------------------------------------------

    def _walk(self, node, depth=0):
        if node is None or depth > 60:
            return
        _safe(lambda: node.clear_cache())
        yield node
        for i in range(_safe(lambda: node.childCount, 0)):
            child = _safe(lambda: node.getChildAtIndex(i))
            if child is not None:
                yield from self._walk(child, depth + 1)

    @staticmethod
    def _showing(node):
        states = _safe(lambda: node.getState())
        return bool(states) and states.contains(pyatspi.STATE_SHOWING)

    @staticmethod
    def _matches(node, role, name, contains):
        if role is not None and _safe(lambda: node.getRole()) != role:
            return False
        if name is None:
            return True
        texts = [_safe(lambda: node.name, "") or "", _safe(lambda: node.description, "") or ""]
        if contains:
            return any(name in t for t in texts)
        return name in texts

    def find_all(self, name=None, role=None, contains=False, showing=True):
        found = []
        self.root = self._application() or self.root
        for node in self._walk(self.root):
            if self._matches(node, role, name, contains) and (not showing or self._showing(node)):
                found.append(node)
        return found

    def find(self, name=None, role=None, contains=False, timeout=DEFAULT_TIMEOUT):
        """The first showing control with this name (or description) and role; waits for it."""
        deadline = time.monotonic() + timeout
        while True:
            found = self.find_all(name, role, contains)
            if found:
                return found[0]
            if time.monotonic() > deadline:
                raise E2EFailure(f"no showing control {role and pyatspi.Role(role)!s} {name!r}")
            time.sleep(0.15)

    def exists(self, name=None, role=None, contains=False):
        return bool(self.find_all(name, role, contains))

    def wait_gone(self, name=None, role=None, contains=False, timeout=DEFAULT_TIMEOUT):
        deadline = time.monotonic() + timeout
        while self.find_all(name, role, contains):
            if time.monotonic() > deadline:
                raise E2EFailure(f"{name!r} is still shown")
            time.sleep(0.15)

    def wait_until(self, condition, what, timeout=DEFAULT_TIMEOUT):
        deadline = time.monotonic() + timeout
        while not condition():
            if time.monotonic() > deadline:
                raise E2EFailure(f"timed out waiting for {what}")
            time.sleep(0.15)

    def is_enabled(self, node):
        states = _safe(lambda: node.getState())
        return bool(states) and states.contains(pyatspi.STATE_ENABLED)

    def texts(self, role=None):
        """Names of every showing control (of a role), in tree order: what the screen says."""
        return [n.name for n in self.find_all(role=role) if _safe(lambda: n.name)]

    # --- acting ---------------------------------------------------------------------------------

    def center(self, node):
        ext = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        if ext.width <= 0 or ext.height <= 0:
            raise E2EFailure(f"{node.name!r} has no extent")
        return ext.x + ext.width // 2, ext.y + ext.height // 2

    def click_node(self, node):
        self.focus()
        x, y = self.center(node)
        _move_pointer(x, y)
        _xdotool("click", 1)
        time.sleep(0.15)

    def click(self, name, role=BUTTON, contains=False, timeout=DEFAULT_TIMEOUT):
        """Clicks the showing control; waits until it is there (and enabled, where the toolkit
        says so: Qt Quick 6.4 reports every control as enabled)."""
        deadline = time.monotonic() + timeout
        node = self.find(name, role, contains, timeout)
        while not self.is_enabled(node):
            if time.monotonic() > deadline:
                raise E2EFailure(f"{name!r} stays disabled")
            time.sleep(0.15)
            node = self.find(name, role, contains, timeout)
        self.click_node(node)
        return node

    def wheel(self, node, turns=1):
        """Turns the mouse wheel over the control: down for positive turns, up for negative."""
        self.focus()
        x, y = self.center(node)
        _move_pointer(x, y)
        _xdotool("click", "--repeat", abs(turns), "--delay", 30, 5 if turns > 0 else 4)
        time.sleep(0.3)

    def scroll_to(self, name, role=None, contains=False, timeout=DEFAULT_TIMEOUT):
        """Turns the mouse wheel over the window until the control (made but scrolled out of
        sight, or only partly in it) lies wholly inside the window; returns it."""
        deadline = time.monotonic() + timeout
        self.wait_until(lambda: self.find_all(name, role, contains, showing=False),
                        f"the control {name!r}", timeout)
        while time.monotonic() < deadline:
            found = self.find_all(name, role, contains, showing=False)
            geometry = self.window_geometry()
            if found and geometry:
                x, y, w, h = geometry
                ext = _safe(lambda: found[0].queryComponent().getExtents(pyatspi.DESKTOP_COORDS))
                if ext is not None and ext.height > 0:
                    if self._showing(found[0]) and ext.y >= y and ext.y + ext.height <= y + h:
                        return found[0]
                    _move_pointer(x + w // 2, y + h // 2)
                    _xdotool("click", 5 if ext.y + ext.height > y + h else 4)
            time.sleep(0.15)
        raise E2EFailure(f"{name!r} never scrolled into sight")

    def type_into(self, name, text, role=None, clear=True):
        """Clicks the field named `name` (or described so: password fields) and types `text`."""
        roles = [role] if role is not None else [PASSWORD, TEXT, ENTRY]
        node = None
        deadline = time.monotonic() + DEFAULT_TIMEOUT
        while node is None:
            for r in roles:
                found = self.find_all(name, r)
                if found:
                    node = found[0]
                    break
            if node is None:
                if time.monotonic() > deadline:
                    raise E2EFailure(f"no field {name!r}")
                time.sleep(0.15)
        self.click_node(node)
        if clear:
            self.key("ctrl+a")
            self.key("BackSpace")
        self.type(text)
        return node

    def type(self, text):
        self.focus()
        # xdotool types a character outside the keyboard map by remapping a spare key for it;
        # typed in a fast run such a character can arrive before the new map and be lost.
        run = ""
        for ch in text:
            if ord(ch) < 128:
                run += ch
                continue
            if run:
                _xdotool("type", "--delay", 15, run)
                run = ""
            time.sleep(0.1)
            _xdotool("type", "--delay", 100, ch)
            time.sleep(0.2)
        if run:
            _xdotool("type", "--delay", 15, run)
        time.sleep(0.1)

    def key(self, *keys):
        self.focus()
        _xdotool("key", "--delay", 40, *keys)
        time.sleep(0.1)

    # --- looking --------------------------------------------------------------------------------

    def window_geometry(self):
        wid = self.window_id()
        return self._geometry(wid) if wid else None

    def shot(self, step):
        """Saves the application's window (from `import -window root`) as <shots>/<test>/<step>.png."""
        os.makedirs(self.shots_dir, exist_ok=True)
        path = os.path.join(self.shots_dir, f"{step}.png")
        time.sleep(0.4)  # let animations (theme, toast, dialogs) settle
        command = ["import", "-window", "root"]
        geometry = self.window_geometry()
        if geometry:
            x, y, w, h = geometry
            command += ["-crop", f"{w}x{h}+{x}+{y}", "+repage"]
        subprocess.run([*command, path], check=False,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return path

    def resize(self, width, height):
        wid = self.window_id()
        if wid:
            _xdotool("windowsize", "--sync", wid, width, height)
            time.sleep(0.3)

    def dump_tree(self):
        path = os.path.join(self.shots_dir, "tree.txt")
        with open(path, "w", encoding="utf-8") as out:
            def walk(node, depth):
                if node is None or depth > 60:
                    return
                out.write("  " * depth + f"[{_safe(lambda: node.getRoleName(), '?')}] "
                          f"{_safe(lambda: node.name, '')!r} {_safe(lambda: node.description, '')!r}"
                          f"{'' if self._showing(node) else ' (hidden)'}\n")
                for i in range(_safe(lambda: node.childCount, 0)):
                    walk(_safe(lambda: node.getChildAtIndex(i)), depth + 1)
            walk(self.root, 0)
        return path


def wait_file_dialog(app, timeout=DEFAULT_TIMEOUT):
    """Waits for the Qt file dialog that the application opened (English or Spanish)."""
    app.wait_until(lambda: any("Choose" in (n.name or "") or "Elegir" in (n.name or "")
                               for n in app.find_all(role=DIALOG)) or
                   app.find_all("File name:", role=LABEL, contains=True) or
                   app.find_all("Nombre de fichero:", role=LABEL, contains=True),
                   "the file dialog", timeout)
    time.sleep(0.4)


def file_picker_cancel(app, timeout=DEFAULT_TIMEOUT):
    """Cancels the Qt file dialog that the application opened."""
    wait_file_dialog(app, timeout)
    app.click("Cancelar" if app.lang == "es" else "Cancel")
    time.sleep(0.5)


def file_picker_choose(app, path, timeout=DEFAULT_TIMEOUT):
    """Answers the Qt file dialog that the application opened: types the full path into its file
    name field and presses Enter."""
    wait_file_dialog(app, timeout)
    # The dialog opens with its file name field focused.
    _xdotool("type", "--delay", 10, path)
    time.sleep(0.2)
    _xdotool("key", "Return")
    time.sleep(0.5)


def run(main):
    """Runs `main()` and reports like a test: exit code 0 when it returns, 1 when it raises."""
    try:
        main()
    except Exception as error:  # report every failure the same way
        print(f"FAILED: {error}", file=sys.stderr)
        raise SystemExit(1)
    print("PASSED")


def keepassxc_cli():
    return shutil.which("keepassxc-cli")


def kp_cli(*args, stdin):
    """Runs keepassxc-cli (the other device's tool) and gives its output; fails on an error."""
    run = subprocess.run(["keepassxc-cli", *args], input=stdin, text=True, capture_output=True)
    if run.returncode != 0:
        raise E2EFailure(f"keepassxc-cli {' '.join(args[:1])} failed: {run.stderr.strip()}")
    return run.stdout


def kp_titles(path, password):
    """The entry titles keepassxc-cli lists in a vault file, sorted, or None when it does not
    open."""
    run = subprocess.run(["keepassxc-cli", "ls", "-q", "-R", "-f", path], input=password + "\n",
                         text=True, capture_output=True)
    if run.returncode != 0:
        return None
    return sorted(line.strip() for line in run.stdout.splitlines()
                  if line.strip() and not line.strip().endswith("/") and line.strip() != "[empty]")


def kp_attribute(path, password, entry, name):
    """One attribute (Title, UserName, Password, URL, Notes, otp...) of an entry, as
    keepassxc-cli shows it."""
    return kp_cli("show", "-q", "-s", "-a", name, path, entry, stdin=password + "\n").rstrip("\n")


def kp_entries(path, password):
    """Every entry of a vault file ({field: value} in tree order), from one keepassxc-cli
    export; history versions are left out."""
    root = ElementTree.fromstring(kp_cli("export", "-q", "-f", "xml", path, stdin=password + "\n"))
    return [{s.findtext("Key"): s.findtext("Value") or "" for s in entry.findall("String")}
            for group in root.iter("Group") for entry in group.findall("Entry")]


def oathtool_code(secret):
    return subprocess.run(["oathtool", "--totp", "-b", secret], check=True,
                          capture_output=True, text=True).stdout.strip()


def expect_code_matches_oathtool(app, secret, label="One-time code"):
    """The detail screen's one-time code ("<label>: 123 456") is the one oathtool computes."""
    prefix = label + ": "
    # A period may turn between the two reads: read both again once.
    for _ in range(2):
        node = app.find(prefix, LABEL, contains=True)
        shown, expected = node.name[len(prefix):].replace(" ", ""), oathtool_code(secret)
        if shown == expected:
            return shown
        time.sleep(1.2)
    raise E2EFailure(f"code shown {shown!r}, oathtool says {expected!r}")


def data_folder(app):
    """The application's data folder (~/.local/share/Tessarn of the run)."""
    base = app.data_dir or os.environ.get("XDG_DATA_HOME") or \
        os.path.join(os.path.expanduser("~"), ".local", "share")
    return os.path.join(base, "Tessarn")


def expect_toast(app, text, timeout=DEFAULT_TIMEOUT):
    """Waits for the pill toast (or any showing text) that reads `text`; a toast lasts 3.5 s."""
    return app.find(text, timeout=timeout)


# --- the unlock screen ---------------------------------------------------------------------------

UNLOCK_SCREEN_CONTROLS = ("Unlock", "Create vault", "Import & create vault", "Open .kdbx file",
                          "Desbloquear", "Crear bóveda", "Importar y crear bóveda",
                          "Abrir archivo .kdbx")


def expect_unlocked(app, timeout=60):
    """Waits until an unlock, create or import has opened the vault: the root took the unlock
    screen off the stack (for the entry list)."""
    app.wait_until(lambda: not any(app.find_all(name, BUTTON) for name in UNLOCK_SCREEN_CONTROLS),
                   "the unlock screen to leave", timeout)


def create_vault(app, name, password):
    """Creates a vault from the unlock screen (English) and waits for the entry list."""
    app.click("Create new vault")
    app.type_into("Vault name", name)
    app.type_into("Master password", password)
    app.type_into("Confirm password", password)
    app.click("Create vault")
    expect_unlocked(app)


def error_text(app):
    """The text of the unlock screen's error box, or ""."""
    alerts = app.find_all(role=ALERT)
    return alerts[0].name if alerts else ""


class _X11:
    """Sets the ICCCM WM_STATE of the window as a window manager does when it iconifies or
    restores it (there is no window manager under Xvfb)."""

    def __init__(self):
        self.lib = ctypes.cdll.LoadLibrary("libX11.so.6")
        self.lib.XOpenDisplay.restype = ctypes.c_void_p
        self.lib.XInternAtom.restype = ctypes.c_ulong
        self.lib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        self.lib.XChangeProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong,
                                             ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                             ctypes.c_void_p, ctypes.c_int]
        self.lib.XFlush.argtypes = [ctypes.c_void_p]
        self.lib.XCloseDisplay.argtypes = [ctypes.c_void_p]

    def set_wm_state(self, window_id, state):
        display = self.lib.XOpenDisplay(None)
        if not display:
            raise E2EFailure("cannot open the X display")
        atom = self.lib.XInternAtom(display, b"WM_STATE", 0)
        data = (ctypes.c_long * 2)(state, 0)
        self.lib.XChangeProperty(display, int(window_id), atom, atom, 32, 0,
                                 ctypes.cast(data, ctypes.c_void_p), 2)
        self.lib.XFlush(display)
        self.lib.XCloseDisplay(display)


def hide_and_restore(app):
    """Minimises the window (the vault locks in the background), then brings it back."""
    x11 = _X11()
    wid = app.window_id()
    x11.set_wm_state(wid, 3)  # IconicState
    time.sleep(1.0)
    x11.set_wm_state(wid, 1)  # NormalState
    app.focus()
    time.sleep(0.5)


# --- secrets in the application's memory ---------------------------------------------------------

def secrets_in_memory(app, secrets):
    """Where each text of `secrets` lies in the application's writable memory (heap, stacks,
    data), in UTF-8 or UTF-16: {(secret, encoding): ["region+offset", ...]}, empty when none."""
    needles = {}
    for secret in secrets:
        needles[(secret, "utf-8")] = secret.encode("utf-8")
        needles[(secret, "utf-16")] = secret.encode("utf-16-le")
    overlap = max(len(n) for n in needles.values())
    chunk = 16 << 20
    found = {}
    pid = app.proc.pid
    with open(f"/proc/{pid}/maps") as maps, open(f"/proc/{pid}/mem", "rb", 0) as mem:
        for line in maps:
            fields = line.split()
            start, end = (int(x, 16) for x in fields[0].split("-"))
            region = fields[5] if len(fields) > 5 else "anonymous"
            if not fields[1].startswith("rw") or region in ("[vvar]", "[vsyscall]"):
                continue
            at = start
            while at < end:
                size = min(chunk, end - at)
                try:
                    mem.seek(at)
                    data = mem.read(size)
                except OSError:
                    break
                for key, needle in needles.items():
                    i = data.find(needle)
                    while i >= 0:
                        found.setdefault(key, []).append(f"{region}+{at - start + i:#x}")
                        i = data.find(needle, i + 1)
                if at + size >= end:
                    break
                at += size - overlap
    return found


def expect_secrets_gone(app, secrets, timeout=DEFAULT_TIMEOUT):
    """Waits until no text of `secrets` is left in the application's memory (a lock releases
    the screens, then collects what the script engine held)."""
    found = {}
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        found = secrets_in_memory(app, secrets)
        if not found:
            return
        time.sleep(0.5)
    raise E2EFailure("still in memory after the lock: " + "; ".join(
        f"{secret!r} as {encoding} at {', '.join(places[:5])}"
        for (secret, encoding), places in found.items()))
