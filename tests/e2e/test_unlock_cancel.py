"""Cancel an unlock whose key derivation takes long: the Cancel button appears after a moment,
stops the derivation, frees its memory, records nothing, and leaves the form ready; then the
same screen opens another vault. Once in English with the mouse, once in Spanish with Esc."""

import os
import hashlib
import shutil
import struct
import tempfile
import time

import pyatspi
import pykeepass

import tessarn_e2e as e2e

PASSWORD = "from keepassxc"
MiB = 1 << 20
# 256 MiB x 32 passes on one lane: 8 GiB of work, the most one lane may do; many seconds
# however free the machine is.
SLOW = {b"M": (0x05, 256 * MiB), b"I": (0x05, 32), b"P": (0x04, 1)}


def make_vault(path):
    """A KDBX 4 vault with Argon2 written by pykeepass (keepassxc-cli writes KDBX 3.1 with
    AES-KDF)."""
    vault = pykeepass.create_database(path, password=PASSWORD)
    vault.add_entry(vault.root_group, "GitHub", "alice", "entry secret")
    vault.save()


def slow_copy(source, target):
    """`source` with the Argon2 settings of SLOW in its header and the header's SHA-256 made
    right again: the derivation runs as asked (the file stays pykeepass's otherwise, so an
    uncancelled open would end as a wrong key after it)."""
    data = bytearray(open(source, "rb").read())
    pos = 12
    while True:
        field, size = data[pos], struct.unpack_from("<I", data, pos + 1)[0]
        if field == 11:  # the KDF parameters, a variant dictionary after its version
            item = pos + 5 + 2
            while data[item] != 0:
                kind = data[item]
                key_len = struct.unpack_from("<I", data, item + 1)[0]
                key = bytes(data[item + 5:item + 5 + key_len])
                value_at = item + 5 + key_len + 4
                value_len = struct.unpack_from("<I", data, value_at - 4)[0]
                if key in SLOW:
                    want_kind, value = SLOW[key]
                    assert kind == want_kind, (key, kind)
                    data[value_at:value_at + value_len] = value.to_bytes(value_len, "little")
                item = value_at + value_len
        pos += 5 + size
        if field == 0:
            break
    data[pos:pos + 32] = hashlib.sha256(bytes(data[:pos])).digest()
    open(target, "wb").write(bytes(data))


def rss_mib(app):
    with open(f"/proc/{app.proc.pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) // 1024
    return 0


def cancel_slow_unlock(app, texts, with_escape):
    cancel_name, cancelled_text, unlock_title = texts
    app.find(unlock_title)
    app.type_into(texts_master(app), PASSWORD)
    before = rss_mib(app)
    app.key("Return")
    # Offered once the unlock runs for more than a moment, and the derivation holds its memory.
    app.find(cancel_name, pyatspi.ROLE_PUSH_BUTTON, timeout=30)
    app.wait_until(lambda: rss_mib(app) > before + 200, "the derivation's 256 MiB", timeout=30)
    app.shot("02-cancel-offered")
    asked = time.monotonic()
    if with_escape:
        app.key("Escape")
    else:
        app.click(cancel_name)
    app.find(cancelled_text, timeout=30)
    took = time.monotonic() - asked
    app.wait_gone(cancel_name, pyatspi.ROLE_PUSH_BUTTON)
    print(f"cancelled {took:.1f} s after asking")
    # The derivation's memory went back to the system; nothing was written or linked.
    app.wait_until(lambda: rss_mib(app) < before + 64, "the derivation's memory freed", timeout=10)
    if e2e.error_text(app):
        raise e2e.E2EFailure(f"a cancelled unlock shows an error: {e2e.error_text(app)!r}")
    folder = e2e.data_folder(app)
    left = os.listdir(folder) if os.path.isdir(folder) else []
    if any(name.endswith(".kdbx") for name in left):
        raise e2e.E2EFailure(f"a cancelled unlock wrote a local copy: {left}")
    app.shot("03-cancelled")


def texts_master(app):
    return "Contraseña maestra" if app.lang == "es" else "Master password"


def main():
    folder = tempfile.mkdtemp(prefix="tessarn-e2e-files-")
    fast = os.path.join(folder, "fast.kdbx")
    slow = os.path.join(folder, "slow.kdbx")
    make_vault(fast)
    slow_copy(fast, slow)

    with e2e.App("unlock_cancel", lang="en") as app:
        app.click("Open .kdbx file")
        e2e.file_picker_choose(app, slow)
        app.shot("01-picked")
        cancel_slow_unlock(app, ("Cancel unlocking", "Unlock cancelled. The vault stays locked.",
                                 "Unlock “slow.kdbx”"), with_escape=False)
        # Ready for another try: the typed password stayed, the button is back; another vault
        # opens from the same screen.
        app.find("Unlock", pyatspi.ROLE_PUSH_BUTTON)
        app.click("Use a different vault")
        e2e.file_picker_choose(app, fast)
        app.type_into("Master password", PASSWORD)
        app.key("Return")
        e2e.expect_unlocked(app)

    data = tempfile.mkdtemp(prefix="tessarn-e2e-data-")
    with e2e.App("unlock_cancel.es", lang="es", scheme="dark", data_dir=data) as app:
        app.click("Abrir archivo .kdbx")
        e2e.file_picker_choose(app, slow)
        cancel_slow_unlock(app, ("Cancelar el desbloqueo",
                                 "Desbloqueo cancelado. La bóveda sigue bloqueada.",
                                 "Desbloquear “slow.kdbx”"), with_escape=True)
        app.find("Desbloquear", pyatspi.ROLE_PUSH_BUTTON)
    shutil.rmtree(folder, ignore_errors=True)


e2e.run(main)
