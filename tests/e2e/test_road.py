"""The main road a user walks, on the real application: create a vault, add entries, lock and
unlock, link a vault file, pull what another device changed, edit offline and see the change
pushed; then the later steps (imports, duplicates, a new master password, export, restart) when
they are there. Each step checks the screen and the files on disk and leaves a screenshot."""

import os
import shutil

import road as road_steps
import tessarn_e2e as e2e

try:
    import road_later
except ImportError:  # the later half of the road is optional
    road_later = None

FIRST_HALF = [
    road_steps.step_create_vault,
    road_steps.step_add_entries,
    road_steps.step_lock_unlock,
    road_steps.step_link_vault_file,
    road_steps.step_pull_remote_changes,
    road_steps.step_offline_edit,
]


def main():
    name = "road." + os.environ.get("TESSARN_E2E_LANG", "en") + "_" + \
        os.environ.get("TESSARN_E2E_SCHEME", "light")
    # Screenshots of an earlier run (a failure.png above all) would pass for this run's.
    shutil.rmtree(os.path.join(os.environ.get("TESSARN_E2E_SHOTS", "e2e-shots"), name),
                  ignore_errors=True)
    with e2e.App(name) as app:
        road = road_steps.Road(app)
        steps = FIRST_HALF + list(getattr(road_later, "STEPS", []))
        for step in steps:
            print(f"step {step.__name__}", flush=True)
            step(road)


e2e.run(main)
