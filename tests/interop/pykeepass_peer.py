#!/usr/bin/python3
"""pykeepass (Debian python3-pykeepass) as an independent peer of the sync tests.

Usage: pykeepass_peer.py FILE PASSWORD COMMAND [ARGS...]
  rename-group OLD NEW      rename a group
  rename-vault NAME         set the database name
  icon ENTRY_TITLE          add a custom icon and give it to the entry
  custom-data KEY VALUE     add or change an item of the database's custom data
  expire TITLE              the entry expires on 2031-01-02
  autotype TITLE SEQUENCE   the entry's auto-type sequence
  entry-icon TITLE N        the entry's standard icon
  delete TITLE              delete the entry outright (pykeepass records no deletion)
  empty-bin                 empty the recycle bin (no deletion records either)
  purge-history TITLE       remove every earlier version of the entry
  clock-behind TITLE        the entry's modification time set back to 2001, as a client whose
                            clock is behind writes it
  dump                      print the vault as JSON (name, groups, entries, icons, custom data)
"""
import base64
import datetime
import json
import sys
import uuid

from lxml import etree
from pykeepass import PyKeePass

# A 1x1 PNG.
PNG = base64.b64decode(
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==")


def now_text(kp):
    # KDBX 4 stores times as base64 of seconds since year 1; pykeepass writes that itself for
    # the elements it manages, so take a time it knows how to encode.
    return kp._encode_time(datetime.datetime.now(datetime.timezone.utc))


def group_path(group):
    names = []
    while group is not None and not group.is_root_group:
        names.append(group.name)
        group = group.parentgroup
    return "/".join(reversed(names))


def main():
    path, password, command, *args = sys.argv[1:]
    kp = PyKeePass(path, password=password)
    meta = kp.tree.find("Meta")
    if command == "rename-group":
        group = kp.find_groups(name=args[0], first=True)
        group.name = args[1]
        group.touch(modify=True)
    elif command == "rename-vault":
        meta.find("DatabaseName").text = args[0]
        changed = meta.find("DatabaseNameChanged")
        if changed is None:
            changed = etree.SubElement(meta, "DatabaseNameChanged")
        changed.text = now_text(kp)
    elif command == "icon":
        icons = meta.find("CustomIcons")
        if icons is None:
            icons = etree.SubElement(meta, "CustomIcons")
        icon_id = uuid.uuid4()
        icon = etree.SubElement(icons, "Icon")
        etree.SubElement(icon, "UUID").text = base64.b64encode(icon_id.bytes).decode()
        etree.SubElement(icon, "Data").text = base64.b64encode(PNG).decode()
        entry = kp.find_entries(title=args[0], first=True)
        ref = etree.Element("CustomIconUUID")
        ref.text = base64.b64encode(icon_id.bytes).decode()
        anchor = entry._element.find("IconID")
        (anchor if anchor is not None else entry._element.find("UUID")).addnext(ref)
        entry.touch(modify=True)
    elif command == "custom-data":
        data = meta.find("CustomData")
        if data is None:
            data = etree.SubElement(meta, "CustomData")
        for item in data.findall("Item"):
            if item.findtext("Key") == args[0]:
                data.remove(item)
        item = etree.SubElement(data, "Item")
        etree.SubElement(item, "Key").text = args[0]
        etree.SubElement(item, "Value").text = args[1]
    elif command in ("expire", "autotype", "entry-icon", "purge-history", "clock-behind"):
        # pykeepass's setters edit ExpiryTime and AutoType/DefaultSequence in place: the file
        # must hold them for every entry, as KeePass writes them.
        entry = kp.find_entries(title=args[0], first=True)
        if command == "expire":
            entry.expires = True
            entry.expiry_time = datetime.datetime(2031, 1, 2, 3, 4, 5, tzinfo=datetime.timezone.utc)
        elif command == "autotype":
            entry.autotype_sequence = args[1]
        elif command == "entry-icon":
            entry.icon = args[1]
        elif command == "purge-history":
            entry.delete_history(all=True)
        if command == "clock-behind":
            entry.mtime = datetime.datetime(2001, 1, 1, tzinfo=datetime.timezone.utc)
        elif command != "purge-history":
            entry.touch(modify=True)
    elif command == "delete":
        kp.delete_entry(kp.find_entries(title=args[0], first=True))
    elif command == "empty-bin":
        kp.empty_group(kp.recyclebin_group)
    elif command == "dump":
        icons = [base64.b64decode(i.findtext("UUID")).hex()
                 for i in meta.findall("CustomIcons/Icon")]
        custom = {i.findtext("Key"): i.findtext("Value") for i in meta.findall("CustomData/Item")}
        entries = {}
        for e in kp.entries:
            icon = e._element.findtext("CustomIconUUID")
            entries[e.title] = {"group": group_path(e.group),
                                "icon": base64.b64decode(icon).hex() if icon else None,
                                "icon_id": e.icon,
                                "history": len(e.history),
                                "attachments": {a.filename: a.data.decode("latin-1")
                                                for a in e.attachments},
                                "expiry": e.expiry_time.strftime("%Y-%m-%dT%H:%M:%S")
                                if e.expires else None,
                                "autotype": e.autotype_sequence,
                                "username": e.username}
        # pykeepass's own recyclebin_group needs a RecycleBinUUID element, which some writers
        # leave out when there is no bin.
        bin_id = meta.findtext("RecycleBinUUID")
        bin_group = None
        if bin_id and meta.findtext("RecycleBinEnabled") != "False":
            bin_group = kp.find_groups(uuid=uuid.UUID(bytes=base64.b64decode(bin_id)), first=True)
        print(json.dumps({
            "name": meta.findtext("DatabaseName") or "",
            "groups": sorted(group_path(g) for g in kp.groups if not g.is_root_group),
            "group_times": {group_path(g): g.mtime.strftime("%Y-%m-%dT%H:%M:%S")
                            for g in kp.groups},
            "entries": entries,
            "icons": icons,
            "custom_data": custom,
            "recycle_bin": group_path(bin_group) if bin_group is not None else None,
            "cipher": kp.encryption_algorithm,
            "kdf": kp.kdf_algorithm,
        }, sort_keys=True))
        return
    else:
        sys.exit("unknown command " + command)
    kp.save()


if __name__ == "__main__":
    main()
