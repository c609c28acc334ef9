"""Bjontegaard-style byte ratio of JPEG encoders at equal quality, for bench/quality.

Reads rows "side set quality bytes butteraugli ssimulacra" (one per file and quality; "set" is
"420" for a 4:2:0 source, else "other") and prints, for the 4:2:0 files and for all of them, and
for each metric (lower is better for both), kivo's bytes over each peer's at equal median score:
each side's curve is its total bytes (log) against its median score over the quality sweep; both
are interpolated linearly over the score range they share and the mean log difference is turned
back into a ratio, as Bjontegaard's delta rate does. Usage: bd_rate.py ROWS GOAL"""
import collections
import math
import statistics
import sys

rows = collections.defaultdict(list)  # (side, subset, quality) -> [(bytes, butteraugli, ssimulacra)]
for line in open(sys.argv[1]):
    side, subset, quality, size, butter, ssimu = line.split()
    for s in (subset, "all"):
        rows[(side, s, int(quality))].append((int(size), float(butter), float(ssimu)))
goal = float(sys.argv[2])


def curve(side, subset, metric):
    points = []
    for (s, sub, _), values in rows.items():
        if s == side and sub == subset:
            points.append((statistics.median(v[metric] for v in values), math.log(sum(v[0] for v in values))))
    return sorted(points)


def at(points, score):
    for (s0, b0), (s1, b1) in zip(points, points[1:]):
        if s0 <= score <= s1:
            return b0 if s1 == s0 else b0 + (b1 - b0) * (score - s0) / (s1 - s0)
    return None


def ratio(a, b, steps=200):
    lo, hi = max(a[0][0], b[0][0]), min(a[-1][0], b[-1][0])
    if lo >= hi:
        return None, (lo, hi)
    diffs = []
    for i in range(steps + 1):
        score = lo + (hi - lo) * i / steps
        ya, yb = at(a, score), at(b, score)
        if ya is not None and yb is not None:
            diffs.append(ya - yb)
    return math.exp(sum(diffs) / len(diffs)), (lo, hi)


sides = sorted({s for s, _, _ in rows})
peers = [s for s in sides if s != "kivo"]
for subset, name in (("420", "4:2:0 photographs"), ("all", "all JPEGs")):
    files = len(rows.get(("kivo", subset, max(q for s, sub, q in rows if s == "kivo" and sub == subset)), []))
    print(f"JPEG bytes at equal median score, {name} ({files} files), kivo / peer (goal <= {goal:.2f} against the best):")
    for metric, label in ((1, "butteraugli"), (2, "SSIMULACRA")):
        kivo = curve("kivo", subset, metric)
        found = []
        for peer in peers:
            r, (lo, hi) = ratio(kivo, curve(peer, subset, metric))
            if r is None:
                print(f"  {label:<12} vs {peer:<8} no common score range")
                continue
            found.append(r)
            print(f"  {label:<12} vs {peer:<8} {r:.3f}  (scores {lo:.4g} to {hi:.4g})")
        if found:
            best = max(found)
            print(f"  {label:<12} against the best peer: {best:.3f} ({'met' if best <= goal else 'missed'})")
