#!/usr/bin/env python3
"""The 7912 moments of a household panel with pandas, as an analyst would write them:
the panel pivoted to one row per household, then for each year and lag the pairs'
centered (or uncentered) cross products summed by the later row's age cell and divided
by n - 1 (centered; n uncentered), cells of fewer than 2 pairs left out. Used by
run-moments-peer.sh to time hhinc-moments against; it checks nothing itself.

    pandas_peer.py PANEL.csv OUT.txt [--center cell|none] [--first-age 25]

OUT.txt gets one line per moment with data: cell year_index lag count value."""
import sys

import numpy as np
import pandas as pd


def main():
    args = sys.argv[1:]
    center, first_age = "cell", 25
    if "--center" in args:
        i = args.index("--center")
        center = args[i + 1]
        del args[i:i + 2]
    if "--first-age" in args:
        i = args.index("--first-age")
        first_age = int(args[i + 1])
        del args[i:i + 2]
    panel, out = args
    df = pd.read_csv(panel, usecols=["id", "year", "age", "value"]).dropna()
    df["y"] = df["year"] - 1986
    df["cell"] = df["age"] - first_age + 1
    df = df[(df.y >= 1) & (df.y <= 23) & (df.cell >= 1) & (df.cell <= 36)]
    value = df.pivot(index="id", columns="y", values="value").reindex(columns=range(1, 24))
    cell = df.pivot(index="id", columns="y", values="cell").reindex(columns=range(1, 24))
    lines = []
    for y in range(1, 24):
        a = cell[y]
        x = value[y]
        for lag in range(0, y):
            z = value[y - lag]
            ok = x.notna() & z.notna() & a.notna() & (a > lag)
            pairs = pd.DataFrame({"a": a[ok].astype(int), "x": x[ok], "z": z[ok]})
            if pairs.empty:
                continue
            g = pairs.groupby("a")
            if center == "cell":
                mx = g["x"].transform("mean")
                mz = g["z"].transform("mean")
                prod = (pairs["x"] - mx) * (pairs["z"] - mz)
            else:
                prod = pairs["x"] * pairs["z"]
            stats = prod.groupby(pairs["a"]).agg(["count", "sum"])
            for c, row in stats.iterrows():
                n = int(row["count"])
                if n < 2:
                    continue
                moment = row["sum"] / (n - 1 if center == "cell" else n)
                lines.append(f"{c} {y} {lag} {n} {moment:.17g}\n")
    with open(out, "w") as f:
        f.writelines(lines)


if __name__ == "__main__":
    main()
