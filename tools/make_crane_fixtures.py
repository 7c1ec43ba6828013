#!/usr/bin/python3
"""Writes the reference outputs of the CRANE score primitives that tests/crane compares with.

Run with Debian's interpreter (it has numpy):  /usr/bin/python3 tools/make_crane_fixtures.py
It writes tests/fixtures/crane/minmax.npz and tests/fixtures/crane/global.npz. The inputs are
seeded, so a rerun writes the same files. The references follow the formulas themselves:

  minmax(m):         m as float32; (m - min) / ((max - min) + 1e-9), in float32
  global_loo(B, k):  mean of the kk = min(k, max(n - 1, 1)) smallest distances from each row to
                     the other rows (own row excluded), in float64
  global_score(q, B, k): mean of the min(n, k) smallest distances from q to the rows, float64

minmax.npz:  maps_<set>     (N, L) float32, each row one map (the map's shape plays no part)
             expected_<set> (N, L) float32
             sets: constant, near_constant, random
global.npz:  loo_bank_<i> (n, D) float32, loo_k_<i> (1,) int32, loo_expected_<i> (n,) float64
             score_bank_<i>, score_query_<i> (D,) float32, score_k_<i>, score_expected_<i> (1,)
"""
import os
import sys

import numpy as np

EPS = 1e-9


def minmax(m):
    m = np.asarray(m, dtype=np.float32)
    lo, hi = m.min(), m.max()
    return ((m - lo) / ((hi - lo) + EPS)).astype(np.float32)


def distances(a, b):
    a = np.asarray(a, dtype=np.float64)
    b = np.asarray(b, dtype=np.float64)
    return np.sqrt(((a[:, None, :] - b[None, :, :]) ** 2).sum(axis=2))


def global_loo(bank, k):
    n = bank.shape[0]
    d = distances(bank, bank)
    np.fill_diagonal(d, np.inf)
    kk = min(k, max(n - 1, 1))
    return np.sort(d, axis=1)[:, :kk].mean(axis=1)


def global_score(query, bank, k):
    d = distances(query[None, :], bank)[0]
    kk = min(bank.shape[0], k)
    return float(np.sort(d)[:kk].mean())


def minmax_sets(rng):
    width = 48
    constants = [0.7, 0.0, -3.3, 1.0, 1e6, -123.456, 0.1, 2.5e-5, 4096.25, 0.3333333]
    constant = np.array([np.full(width, c) for c in constants], dtype=np.float32)
    near = []
    for c in constants:
        if c == 0.0:
            continue
        row = np.full(width, c, dtype=np.float32)
        # A few units in the last place of the value: a map that is flat but for rounding.
        row[rng.integers(0, width, 5)] = np.nextafter(np.float32(c), np.float32(np.inf))
        near.append(row)
        row = np.float32(c) + np.float32(abs(c) * 1e-6 + 1e-12) * rng.standard_normal(width).astype(np.float32)
        near.append(row.astype(np.float32))
    rand = []
    for i in range(80):
        scale = 10.0 ** rng.uniform(-4, 4)
        offset = rng.uniform(-1, 1) * 10.0 ** rng.uniform(-2, 4)
        rand.append((offset + scale * rng.random(width)).astype(np.float32))
    sets = {"constant": constant, "near_constant": np.array(near), "random": np.array(rand)}
    out = {}
    for name, maps in sets.items():
        out["maps_" + name] = maps
        out["expected_" + name] = np.array([minmax(m) for m in maps], dtype=np.float32)
    return out


def bank_cases(rng):
    cases = []
    cases.append((np.array([[100, 100], [100.01, 100], [100, 100.01], [-100, -100]], np.float32), 1))
    cases.append((np.array([[100, 100], [100.01, 100], [100, 100.01], [-100, -100]], np.float32), 5))
    # A tight cluster far from the origin plus one outlier.
    for d, spread in ((2, 1e-3), (16, 1e-4), (64, 1e-3)):
        base = rng.uniform(-1000, 1000, d)
        rows = base + spread * rng.standard_normal((7, d))
        rows = np.vstack([rows, -base])
        cases.append((rows.astype(np.float32), 1))
        cases.append((rows.astype(np.float32), 3))
    # CLS vectors of near-identical good images: 768 wide, differences of a fraction of a per cent.
    for spread, k in ((1e-2, 5), (3e-4, 1)):
        base = rng.standard_normal(768) * 3.0
        rows = base + spread * rng.standard_normal((8, 768))
        cases.append((rows.astype(np.float32), k))
    # Random near-duplicates: pairs of rows a hair apart among ordinary ones.
    for _ in range(3):
        rows = rng.standard_normal((10, 128)) * 5.0 + 50.0
        rows[1::2] = rows[0::2] + 1e-3 * rng.standard_normal((5, 128))
        cases.append((rows.astype(np.float32), 2))
    return cases


def global_sets(rng):
    out = {}
    for i, (bank, k) in enumerate(bank_cases(rng)):
        out["loo_bank_%d" % i] = bank
        out["loo_k_%d" % i] = np.array([k], np.int32)
        out["loo_expected_%d" % i] = global_loo(bank, k)
    for i, (bank, k) in enumerate(bank_cases(rng)[::2]):
        query = (bank[0].astype(np.float64) + 1e-3 * rng.standard_normal(bank.shape[1])).astype(np.float32)
        out["score_bank_%d" % i] = bank
        out["score_query_%d" % i] = query
        out["score_k_%d" % i] = np.array([k], np.int32)
        out["score_expected_%d" % i] = np.array([global_score(query, bank, k)], np.float64)
    return out


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    out_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "tests", "fixtures", "crane")
    os.makedirs(out_dir, exist_ok=True)
    rng = np.random.default_rng(20261217)
    np.savez_compressed(os.path.join(out_dir, "minmax.npz"), **minmax_sets(rng))
    np.savez_compressed(os.path.join(out_dir, "global.npz"), **global_sets(rng))


if __name__ == "__main__":
    main()
