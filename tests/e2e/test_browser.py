"""Browser integration in the window. Off until Settings turns it on; then the browsers' manifests
name tessarn-browser-host, and a KeePassXC-Browser client (here one written with PyNaCl, speaking
native messaging to the real host) asks to be allowed: the window asks "Allow this browser to use
Tessarn?" with a name, Deny refuses and Allow associates. The logins of a site are asked for once
(Allow / Allow always for this site / Deny). Settings lists the browser; removing it cuts the
browser off at once."""

import base64
import json
import os
import struct
import subprocess
import threading

import nacl.public
import nacl.utils

import tessarn_e2e as e2e

PASSWORD = "correct horse 42"
MANIFEST = os.path.join(os.environ.get("XDG_CONFIG_HOME", os.path.expanduser("~/.config")),
                        "chromium", "NativeMessagingHosts", "org.keepassxc.keepassxc_browser.json")
# Qt 6.4 reports the settings switches as push buttons.


def b64(data):
    return base64.b64encode(bytes(data)).decode()


def incremented(nonce):
    return (int.from_bytes(nonce, "little") + 1).to_bytes(len(nonce), "little")


class Browser:
    """A KeePassXC-Browser session through tessarn-browser-host."""

    def __init__(self, host_path):
        self.proc = subprocess.Popen([host_path, "chrome-extension://e2e/"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE)
        self.key = nacl.public.PrivateKey.generate()
        self.client_id = b64(nacl.utils.random(24))
        self.box = None

    def exchange(self, message):
        data = json.dumps(message).encode()
        self.proc.stdin.write(struct.pack("<I", len(data)) + data)
        self.proc.stdin.flush()
        while True:
            length = struct.unpack("<I", self.proc.stdout.read(4))[0]
            reply = json.loads(self.proc.stdout.read(length))
            if reply.get("action") not in ("database-locked", "database-unlocked"):
                return reply

    def change_keys(self):
        nonce = nacl.utils.random(24)
        reply = self.exchange({"action": "change-public-keys", "publicKey": b64(self.key.public_key),
                               "nonce": b64(nonce), "clientID": self.client_id})
        assert reply.get("success") == "true", reply
        self.box = nacl.public.Box(self.key, nacl.public.PublicKey(base64.b64decode(reply["publicKey"])))

    def call(self, action, **message):
        """The opened reply, or the error reply as it came."""
        nonce = nacl.utils.random(24)
        sealed = self.box.encrypt(json.dumps({"action": action, **message}).encode(), nonce)
        reply = self.exchange({"action": action, "message": b64(sealed.ciphertext),
                               "nonce": b64(nonce), "clientID": self.client_id})
        if "message" not in reply:
            return reply
        assert reply["nonce"] == b64(incremented(nonce)), reply
        return json.loads(self.box.decrypt(base64.b64decode(reply["message"]),
                                           base64.b64decode(reply["nonce"])))

    def call_async(self, action, **message):
        """Runs the call on a thread (its dialog waits for the user); join() gives the reply."""
        result = {}
        thread = threading.Thread(target=lambda: result.update(reply=self.call(action, **message)))
        thread.start()

        def join():
            thread.join(60)
            if "reply" not in result:
                raise e2e.E2EFailure(f"no reply to {action}")
            return result["reply"]
        return join

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(10)


def toggle(app):
    node = app.scroll_to("Fill and save logins in your browsers", e2e.BUTTON)
    app.click_node(node)


def main():
    with e2e.App("browser") as app:
        host_path = os.path.join(os.path.dirname(app.exe), "tessarn-browser-host")
        e2e.create_vault(app, "Browser", PASSWORD)
        app.click("New entry")
        app.find("New entry", e2e.HEADING)
        app.type_into("Title", "Example")
        app.type_into("Username", "alice")
        app.type_into("Password", "alice secret")
        app.type_into("URL", "https://example.com/login")
        app.click("Save")
        app.wait_gone("New entry", e2e.HEADING)

        # Off by default: no manifest, and the host answers that Tessarn does not listen.
        assert not os.path.exists(MANIFEST), "a manifest before the integration was turned on"
        idle = Browser(host_path)
        reply = idle.exchange({"action": "change-public-keys", "publicKey": b64(idle.key.public_key),
                               "nonce": b64(nacl.utils.random(24)), "clientID": idle.client_id})
        assert reply.get("errorCode") == "5", reply
        idle.close()

        app.click("Settings")
        app.find("Browser integration", e2e.HEADING)
        toggle(app)
        app.wait_until(lambda: os.path.exists(MANIFEST), "the browsers' manifest")
        assert json.load(open(MANIFEST))["path"] == host_path
        app.scroll_to("No browser is allowed yet.", e2e.LABEL)
        app.shot("01-settings-on")

        browser = Browser(host_path)
        browser.change_keys()
        id_key = nacl.public.PrivateKey.generate().public_key
        request = {"key": b64(browser.key.public_key), "idKey": b64(id_key)}

        # Deny, then Allow under a name.
        pending = browser.call_async("associate", **request)
        app.find("Allow this browser to use Tessarn?")
        app.click("Deny")
        assert pending().get("errorCode") == "6"
        pending = browser.call_async("associate", **request)
        app.find("Allow this browser to use Tessarn?")
        app.type_into("Name of this browser", "Chromium at work")
        app.shot("02-associate")
        app.click("Allow")
        reply = pending()
        assert reply.get("success") == "true" and reply["id"] == "Chromium at work", reply
        keys = [{"id": "Chromium at work", "key": b64(id_key)}]

        # The logins of a site: asked once, "Allow always for this site" remembered.
        pending = browser.call_async("get-logins", url="https://example.com/", keys=keys)
        app.find("Fill logins on example.com?")
        app.find("Chromium at work asks for 1 login: Example.", contains=True)
        app.shot("03-access")
        app.click("Allow always for this site")
        reply = pending()
        assert [(e["login"], e["password"]) for e in reply["entries"]] == [("alice", "alice secret")], reply
        reply = browser.call("get-logins", url="https://example.com/other", keys=keys)
        assert reply.get("count") == "1", reply

        # Settings lists the browser; removing it refuses the browser from then on.
        app.scroll_to("Chromium at work", e2e.LABEL)
        app.shot("04-settings-listed")
        app.click("Remove Chromium at work")
        app.scroll_to("No browser is allowed yet.", e2e.LABEL)
        reply = browser.call("test-associate", id="Chromium at work", key=b64(id_key))
        assert reply.get("errorCode") == "8", reply
        browser.close()

        # Off again: the manifest goes.
        toggle(app)
        app.wait_until(lambda: not os.path.exists(MANIFEST), "the manifest to go")


e2e.run(main)
