#!/usr/bin/python3
"""Vaults for the whole-process benchmark, shaped like real ones and written by keepassxc-cli.

    make_vaults.py DIR PASSWORD [SIZE ...]        (default sizes: 10000 100000)

The contents are generated here as a KeePass XML export (seeded, so every run makes the same
vaults) and every file is written by `keepassxc-cli import`. The large vaults are then re-keyed by
pykeepass to AES-KDF with 1000 rounds, so an open measures reading the vault and not the key
derivation (both sides pay the same derivation; the default-KDF row measures that apart).

DIR/default.kdbx         one entry, Argon2id t=10, 64 MiB, p=4 (re-keyed by pykeepass)
DIR/vault-N.kdbx         N entries: nested groups (about one per 40 entries, up to four levels),
                         fields of random length (notes on a third, custom fields, one-time codes,
                         tags), about 0.6 history versions per entry, an attachment (0.5-200 KiB of
                         random bytes) on 1 % of the entries
DIR/local-N.kdbx         vault-N (their common ancestor) with a tenth of its entries changed,
DIR/remote-N.kdbx        different ones in each (new password, the old version pushed to the
                         history, modification time later), and a few entries added and deleted
"""
import base64
import datetime
import gzip
import json
import os
import random
import subprocess
import sys
import uuid
from xml.sax.saxutils import escape

from construct import Container
from pykeepass import PyKeePass
from pykeepass.kdbx_parsing.kdbx4 import kdf_uuids

WORDS = ("bank mail shop forum cloud git news travel router work home school tax insurance "
         "phone energy water health pharmacy library gym airline hotel rental streaming music "
         "video games photo backup vpn dns domain hosting server database admin console wiki "
         "chat social dating jobs market crypto wallet broker pension loans card ticket").split()
TLDS = ["com", "org", "net", "de", "es", "co.uk", "io", "fr"]
CHARS = ("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
         "!#$%&*+-=?@^_~<>\"'()[]{}.,;:/|")
NOTE_WORDS = ("the account was opened for the family and renewed every year security question "
              "first pet street name recovery code backup contact support number ticket "
              "pin changed after the phone was lost keep this one private shared with").split()
T0 = datetime.datetime(2019, 1, 1, tzinfo=datetime.timezone.utc)


def b64uuid(rng):
    return base64.b64encode(uuid.UUID(int=rng.getrandbits(128)).bytes).decode()


def when(rng, lo_days=0, hi_days=2000):
    t = T0 + datetime.timedelta(seconds=rng.randint(lo_days * 86400, hi_days * 86400))
    return t.strftime("%Y-%m-%dT%H:%M:%SZ")


def word(rng):
    return rng.choice(WORDS)


def sentence(rng, n):
    return " ".join(rng.choice(NOTE_WORDS) for _ in range(n))


def password(rng):
    return "".join(rng.choice(CHARS) for _ in range(rng.randint(8, 40)))


def times_xml(created, modified):
    return ("<Times><CreationTime>%s</CreationTime><LastModificationTime>%s</LastModificationTime>"
            "<LastAccessTime>%s</LastAccessTime><ExpiryTime>%s</ExpiryTime><Expires>False</Expires>"
            "<UsageCount>0</UsageCount><LocationChanged>%s</LocationChanged></Times>"
            % (created, modified, modified, modified, created))


def string_xml(key, value, protect=False):
    attr = ' ProtectInMemory="True"' if protect else ""
    return "<String><Key>%s</Key><Value%s>%s</Value></String>" % (
        escape(key), attr, escape(value))


class Entry:
    """One generated entry; its history holds earlier field sets."""

    def __init__(self, rng, n):
        self.uuid = b64uuid(rng)
        w = word(rng)
        host = "%s%s.%s" % (w, rng.choice(["", str(rng.randint(1, 999)), "-" + word(rng)]),
                            rng.choice(TLDS))
        self.created = when(rng, 0, 1500)
        self.modified = when(rng, 1500, 2000)
        self.icon = rng.choice([0, 0, 0, 1, 19, 33, 62])
        f = {"Title": "%s %s" % (w.capitalize(), rng.choice(
                ["login", "account", "admin", str(n), host.split(".")[0], sentence(rng, 2)])),
             "UserName": rng.choice(["%s.%s%d@example.%s" % (word(rng), word(rng), n,
                                                            rng.choice(TLDS)),
                                     "%s%d" % (word(rng), rng.randint(1, 99999)), ""]),
             "Password": password(rng),
             "URL": "https://%s/%s" % (host, rng.choice(["", "login", "account/sign-in",
                                                         "auth?next=%2Fhome"])),
             "Notes": ""}
        if rng.random() < 0.33:
            lines = rng.randint(1, 12)
            f["Notes"] = "\n".join(sentence(rng, rng.randint(2, 14)) for _ in range(lines))
        self.fields = f
        self.custom = {}
        if rng.random() < 0.10:
            self.custom["otp"] = ("otpauth://totp/%s:%d?secret=%s&issuer=%s" % (
                w, n, base64.b32encode(rng.randbytes(20)).decode().rstrip("="), w))
        for _ in range(rng.choice([0] * 9 + [1, 2, 3])):
            self.custom["%s %s" % (word(rng), rng.choice(["PIN", "id", "question", "code"]))] = \
                password(rng)[:rng.randint(4, 20)]
        # What KeePassXC-Browser keeps on entries it has used; keepassxc-cli writes KDBX 4 (not
        # 3.1) only for a vault that carries such data.
        self.browser = n == 0 or rng.random() < 0.05
        self.tags = ";".join(rng.sample(WORDS, rng.choice([0, 0, 0, 1, 1, 2, 3])))
        self.binary = None
        self.history = []
        k = 0
        while rng.random() < 0.375:  # geometric: 0.375 / 0.625 = 0.6 versions on average
            k += 1
        for i in range(k):
            old = dict(self.fields)
            old["Password"] = password(rng)
            self.history.append((when(rng, 0, 1500), old))
        self.history.sort()

    def change(self, rng, label):
        self.history.append((self.modified, dict(self.fields)))
        self.fields = dict(self.fields)
        self.fields["Password"] = "%s %s" % (label, password(rng))
        self.modified = when(rng, 2001, 2010)

    def xml(self, out, fields=None, modified=None, history=True):
        fields = fields or self.fields
        out.append("<Entry><UUID>%s</UUID><IconID>%d</IconID><ForegroundColor/>"
                   "<BackgroundColor/><OverrideURL/><Tags>%s</Tags>"
                   % (self.uuid, self.icon, escape(self.tags)))
        out.append(times_xml(self.created, modified or self.modified))
        for key, value in fields.items():
            out.append(string_xml(key, value, key == "Password"))
        for key, value in self.custom.items():
            out.append(string_xml(key, value, key == "otp" or "PIN" in key))
        if self.binary is not None:
            out.append('<Binary><Key>%s</Key><Value Ref="%d"/></Binary>' % self.binary)
        if self.browser:
            out.append("<CustomData><Item><Key>BrowserHideEntry</Key><Value>false</Value></Item>"
                       "</CustomData>")
        out.append("<AutoType><Enabled>True</Enabled><DataTransferObfuscation>0"
                   "</DataTransferObfuscation></AutoType>")
        if history and self.history:
            out.append("<History>")
            for at, old in self.history:
                self.xml(out, old, at, history=False)
            out.append("</History>")
        out.append("</Entry>")


class Group:
    def __init__(self, rng, name, depth=0):
        self.depth = depth
        self.uuid = b64uuid(rng)
        self.name = name
        self.created = when(rng, 0, 1000)
        self.groups = []
        self.entries = []

    def xml(self, out):
        out.append("<Group><UUID>%s</UUID><Name>%s</Name><Notes/><IconID>48</IconID>"
                   % (self.uuid, escape(self.name)))
        out.append(times_xml(self.created, self.created))
        out.append("<IsExpanded>True</IsExpanded><DefaultAutoTypeSequence/>"
                   "<EnableAutoType>null</EnableAutoType><EnableSearching>null</EnableSearching>"
                   "<LastTopVisibleEntry>AAAAAAAAAAAAAAAAAAAAAA==</LastTopVisibleEntry>")
        for e in self.entries:
            e.xml(out)
        for g in self.groups:
            g.xml(out)
        out.append("</Group>")


class Vault:
    def __init__(self, size, seed):
        rng = random.Random(seed)
        self.rng = rng
        self.root = Group(rng, "Root")
        groups = [self.root]
        for _ in range(max(1, size // 40)):
            parent = rng.choice(groups[:1] * 6 + groups)  # a few wide levels, some deep
            if parent.depth >= 4:
                parent = self.root
            name = "%s %s" % (word(rng).capitalize(), rng.choice(
                ["", "accounts", "work", "family", str(rng.randint(1, 99))]))
            g = Group(rng, name.strip(), parent.depth + 1)
            parent.groups.append(g)
            groups.append(g)
        self.groups = groups
        # Skewed: a few groups hold many entries, as real vaults do.
        weights = [rng.paretovariate(1.2) for _ in groups]
        self.entries = []
        for n in range(size):
            e = Entry(rng, n)
            rng.choices(groups, weights)[0].entries.append(e)
            self.entries.append(e)
        self.binaries = []
        for e in rng.sample(self.entries, max(1, size // 100)):
            length = int(min(200 * 1024, max(512, rng.lognormvariate(9.5, 1.2))))
            e.binary = ("%s.%s" % (word(rng), rng.choice(["pdf", "jpg", "png", "txt", "key"])),
                        len(self.binaries))
            self.binaries.append(rng.randbytes(length))
        self.deleted = []

    def change(self, residue, label, seed):
        """Changes the entries whose index ends in `residue`, deletes some of those ending in
        residue + 5 (which the other copy leaves alone) and adds a few; the counts."""
        rng = random.Random(seed)
        live = list(self.entries)
        for i, e in enumerate(live):
            if i % 10 == residue:
                e.change(rng, label)
        added = max(1, len(live) // 1000)
        for _ in range(added):
            e = Entry(rng, len(self.entries))
            e.fields["Title"] = "%s new %s" % (label, e.fields["Title"])
            rng.choice(self.groups).entries.append(e)
            self.entries.append(e)
        doomed = set(id(e) for e in rng.sample(
            [e for i, e in enumerate(live) if i % 10 == residue + 5], max(1, len(live) // 2000)))
        for g in self.groups:
            g.entries = [e for e in g.entries if id(e) not in doomed]
        for e in live:
            if id(e) in doomed:
                self.deleted.append((e.uuid, when(rng, 2001, 2010)))
        self.entries = [e for e in self.entries if id(e) not in doomed]
        return added, len(doomed)

    def write_xml(self, path):
        out = ['<?xml version="1.0" encoding="utf-8" standalone="yes"?>\n<KeePassFile><Meta>'
               "<Generator>tessarn bench</Generator><DatabaseName>Bench</DatabaseName>"
               "<DatabaseNameChanged>2019-01-01T00:00:00Z</DatabaseNameChanged>"
               "<MemoryProtection><ProtectTitle>False</ProtectTitle><ProtectUserName>False"
               "</ProtectUserName><ProtectPassword>True</ProtectPassword><ProtectURL>False"
               "</ProtectURL><ProtectNotes>False</ProtectNotes></MemoryProtection>"
               "<RecycleBinEnabled>True</RecycleBinEnabled><HistoryMaxItems>10</HistoryMaxItems>"
               "<HistoryMaxSize>6291456</HistoryMaxSize><Binaries>"]
        for i, data in enumerate(self.binaries):
            out.append('<Binary ID="%d" Compressed="True">%s</Binary>'
                       % (i, base64.b64encode(gzip.compress(data, mtime=0)).decode()))
        out.append("</Binaries><CustomData/></Meta><Root>")
        self.root.xml(out)
        out.append("<DeletedObjects>")
        for u, at in self.deleted:
            out.append("<DeletedObject><UUID>%s</UUID><DeletionTime>%s</DeletionTime>"
                       "</DeletedObject>" % (u, at))
        out.append("</DeletedObjects></Root></KeePassFile>\n")
        with open(path, "w", encoding="utf-8") as f:
            f.write("".join(out))


def import_xml(xml, kdbx, password):
    if os.path.exists(kdbx):
        os.remove(kdbx)
    # keepassxc-cli's default AES-KDF (a million rounds): the key is replaced below.
    done = subprocess.run(["keepassxc-cli", "import", "-q", "-p", xml, kdbx],
                          input="%s\n%s\n" % (password, password), text=True,
                          capture_output=True)
    if done.returncode != 0:
        raise SystemExit("keepassxc-cli import failed: %s" % done.stderr)


def rekey(kdbx, password, kdf):
    kp = PyKeePass(kdbx, password=password)
    params = kp.kdbx.header.value.dynamic_header.kdf_parameters.data.dict
    seed = params["S"].value if "S" in params else os.urandom(32)
    if kdf == "aes":
        items = [("$UUID", 0x42, kdf_uuids["aeskdf"]), ("R", 0x05, 1000), ("S", 0x42, seed)]
    else:
        items = [("$UUID", 0x42, kdf_uuids["argon2id"]), ("S", 0x42, seed), ("P", 0x04, 4),
                 ("M", 0x05, 64 << 20), ("I", 0x05, 10), ("V", 0x04, 0x13)]
    params.clear()
    for i, (key, kind, value) in enumerate(items):
        # next_byte ends the list when the dictionary is built again
        nxt = items[i + 1][1] if i + 1 < len(items) else 0
        params[key] = Container(type=kind, key=key, value=value, next_byte=nxt)
    del kp.kdbx.header.data  # rebuild the outer header from its values
    kp.save()
    check = PyKeePass(kdbx, password=password)
    if check.kdf_algorithm != ("aeskdf" if kdf == "aes" else "argon2id"):
        raise SystemExit("re-keying %s failed" % kdbx)


def main():
    if len(sys.argv) < 3:
        raise SystemExit(__doc__)
    out, pw = sys.argv[1], sys.argv[2]
    sizes = [int(s) for s in sys.argv[3:]] or [10000, 100000]
    os.makedirs(out, exist_ok=True)
    xml = os.path.join(out, "work.xml")
    one = Vault(1, 1)
    one.write_xml(xml)
    import_xml(xml, os.path.join(out, "default.kdbx"), pw)
    rekey(os.path.join(out, "default.kdbx"), pw, "argon2")
    counts = {}
    for size in sizes:
        print("vaults of %d entries ..." % size, file=sys.stderr)
        v = Vault(size, size)
        v.write_xml(xml)
        path = os.path.join(out, "vault-%d.kdbx" % size)
        import_xml(xml, path, pw)
        rekey(path, pw, "aes")
        merged = size
        for name, residue, seed in (("local", 1, 11), ("remote", 2, 12)):
            w = Vault(size, size)
            added, deleted = w.change(residue, name, seed * size)
            merged += added - deleted
            w.write_xml(xml)
            path = os.path.join(out, "%s-%d.kdbx" % (name, size))
            import_xml(xml, path, pw)
            rekey(path, pw, "aes")
        counts[str(size)] = {"vault": size, "merged": merged}
    with open(os.path.join(out, "counts.json"), "w") as f:
        json.dump(counts, f)
    os.remove(xml)


if __name__ == "__main__":
    main()
