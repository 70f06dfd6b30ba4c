"""Tables from a results file of whole_road.py: medians over the runs (wall time, peak resident
memory, the application's CPU time) and the road's steps."""

import json
import statistics
import sys


def med(values):
    return statistics.median(values) if values else float("nan")


def main():
    data = json.load(open(sys.argv[1], encoding="utf-8"))
    results = data["results"]
    runs = max(r["run"] for r in results)
    by_kind = {}
    for r in results:
        by_kind.setdefault(r["kind"], []).append(r)
    print(f"Medians of {runs} interleaved runs; peak memory is the maximum over the runs.\n")
    print("| whole process, open of the 10,000-entry vault | wall time | peak RSS | CPU (user+sys) |")
    print("|---|---|---|---|")
    labels = {"open_ours": "Tessarn: start → unlock → first rows shown (then quit)",
              "open_ours_gl": "the same, Qt Quick on OpenGL (llvmpipe)",
              "ls_theirs": "keepassxc-cli ls -R -f (password on stdin)",
              "export_theirs": "keepassxc-cli export -f xml"}
    for kind, label in labels.items():
        rows = by_kind.get(kind, [])
        if rows:
            print(f"| {label} | {med([r['wall'] for r in rows]):.2f} s | "
                  f"{max(r['peak_kib'] for r in rows) / 1024:.0f} MiB | "
                  f"{med([r['app_cpu'] for r in rows]):.2f} s |")
    for label, kind in (("", "open_ours"), (" on OpenGL", "open_ours_gl")):
        ours = by_kind.get(kind, [])
        if ours and "rss_settled_kib" in ours[0]:
            print(f"\nTessarn{label}: resident memory (medians) when the rows show "
                  f"{med([r['rss_list_kib'] for r in ours]) / 1024:.0f} MiB, after the silent pull "
                  f"{med([r['rss_settled_kib'] for r in ours]) / 1024:.0f} MiB; "
                  f"CPU {med([r['app_cpu'] for r in ours]):.2f} s to the rows")
    ours = by_kind.get("open_ours", [])
    if ours:
        print("\nTessarn's open in parts (medians): "
              + ", ".join(f"{k.replace('_', ' ')} {med([r[k] for r in ours]):.2f} s"
                          for k in ("to_unlock_screen", "typing", "enter_to_list", "quit")))
        if "rss_settled_kib" in ours[0]:
            print("Tessarn's resident memory (medians): when the rows show "
                  f"{med([r['rss_list_kib'] for r in ours]) / 1024:.0f} MiB, after the silent pull "
                  f"{med([r['rss_settled_kib'] for r in ours]) / 1024:.0f} MiB (peak by then "
                  f"{med([r['peak_settled_kib'] for r in ours]) / 1024:.0f} MiB)")
        if "rss_by_mapping" in ours[0]:
            print("Largest resident shares then (first run): " + ", ".join(
                f"{name} {kib / 1024:.0f} MiB" for name, kib in ours[0]["rss_by_mapping"]))
    for r in by_kind.get("growth", []):
        rss = r["rss"]
        mib = lambda kib: f"{kib / 1024:.0f}"
        print(f"\nRun {r['run']}, ten pulls and saves: resident after the unlock "
              f"{mib(rss['unlocked'])} MiB; after each pull "
              + " / ".join(mib(k) for k in rss["pulls"]) + " MiB; after each save "
              + " / ".join(mib(k) for k in rss["saves"])
              + f" MiB; last save against the first {rss['saves'][-1] / rss['saves'][0]:.2f}; "
              f"peak {mib(r['peak_kib'])} MiB")
        for when in ("unlocked", "last", "trimmed"):
            if f"{when}_by_mapping" in rss:
                print(f"  largest resident shares, {when}: " + ", ".join(
                    f"{name} {mib(kib)} MiB" for name, kib in rss[f"{when}_by_mapping"]))
            if f"{when}_malloc" in rss:
                m = rss[f"{when}_malloc"]
                print(f"  allocator, {when}: " + ", ".join(
                    f"arena {a['nr']} {mib(a['system'])} MiB ({mib(a['free'])} free)"
                    for a in m["arenas"]) + f"; mapped blocks {mib(m['mmap'])} MiB")
        if "trimmed" in rss:
            print(f"  after malloc_trim(0) at the end ({rss['trim_us'] / 1000:.1f} ms): "
                  f"{mib(rss['trimmed'])} MiB resident")
    roads = by_kind.get("road", [])
    if not roads:
        return
    keys = ["wall", "app_cpu", "driver_sleep", "driver_walk", "driver_cli", "driver_tools"]
    print("\n| road step | wall | app CPU | driver pauses | AT-SPI walks | keepassxc-cli | "
          "xdotool/import |")
    print("|---|---|---|---|---|---|---|")
    for i, step in enumerate(roads[0]["steps"]):
        cells = [med([r["steps"][i][k] for r in roads]) for k in keys]
        print(f"| {step['step']} | " + " | ".join(f"{c:.1f} s" for c in cells) + " |")
    cells = [med([r[k] for r in roads]) for k in keys]
    print("| **whole road** | " + " | ".join(f"**{c:.1f} s**" for c in cells) + " |")
    print(f"\nApplication peak memory over the road (VmHWM, max over restarts and runs): "
          f"{max(r['peak_kib'] for r in roads) / 1024:.0f} MiB; "
          f"driver's own peak: {data['driver_peak_kib'] / 1024:.0f} MiB.")
    slow = [s for r in roads for s in r.get("slow", [])]
    if slow:
        print("\nWaits for the application over 2 s: " +
              "; ".join(f"{what} {secs:.1f} s" for what, secs in slow))


main()
