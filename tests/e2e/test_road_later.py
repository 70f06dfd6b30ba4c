"""The second half of the main road (road_later.py) after the shortest way into it that the
first half offers: create a vault, add entries, lock and unlock (which records the vault as the
last synchronised version), link a vault file. The whole road, in every
language and scheme, is test_road.py; this one runs in the language and scheme of
TESSARN_E2E_LANG / TESSARN_E2E_SCHEME."""

import road as road_steps
import road_later
import tessarn_e2e as e2e

PROLOGUE = [road_steps.step_create_vault, road_steps.step_add_entries,
            road_steps.step_lock_unlock, road_steps.step_link_vault_file]


def main():
    with e2e.App("road_later") as app:
        road = road_steps.Road(app)
        for step in PROLOGUE + road_later.STEPS:
            print(f"step {step.__name__}", flush=True)
            step(road)


e2e.run(main)
