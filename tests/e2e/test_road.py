"""The main road a user walks, on the real application: create a vault, add entries, lock and
unlock, link a vault file, pull what another device changed, edit offline and see the change
pushed; then import, merge duplicates, change the master password, export and restart. Each step
checks the screen and the files on disk and leaves a screenshot.

TESSARN_E2E_ROAD=looks walks the part of the road that shows every screen and dialog (create,
editor, detail, lock, link, settings, imports, duplicates, master password) without the sync
and restart checks that look the same in every language and scheme: the language and scheme
variants run it, the whole road runs once."""

import os
import shutil
import time

import road as road_steps
import road_later
import tessarn_e2e as e2e

FIRST_HALF = [
    road_steps.step_create_vault,
    road_steps.step_add_entries,
    road_steps.step_lock_unlock,
    road_steps.step_link_vault_file,
    road_steps.step_pull_remote_changes,
    road_steps.step_offline_edit,
]

LOOKS = [
    road_steps.step_create_vault,
    road_steps.step_add_entries,
    road_steps.step_lock_unlock,
    road_steps.step_link_vault_file,
    road_later.step_import_csv,
    road_later.step_import_bitwarden,
    road_later.step_merge_duplicates,
    road_later.step_change_master_password,
]


def main():
    looks = os.environ.get("TESSARN_E2E_ROAD", "whole") == "looks"
    name = ("road_looks." if looks else "road.") + os.environ.get("TESSARN_E2E_LANG", "en") + \
        "_" + os.environ.get("TESSARN_E2E_SCHEME", "light")
    # Screenshots of an earlier run (a failure.png above all) would pass for this run's.
    shutil.rmtree(os.path.join(os.environ.get("TESSARN_E2E_SHOTS", "e2e-shots"), name),
                  ignore_errors=True)
    with e2e.App(name) as app:
        road = road_steps.Road(app)
        steps = LOOKS if looks else FIRST_HALF + road_later.STEPS
        for step in steps:
            started = time.monotonic()
            print(f"step {step.__name__}", flush=True)
            step(road)
            print(f"step {step.__name__} took {time.monotonic() - started:.1f} s", flush=True)


e2e.run(main)
