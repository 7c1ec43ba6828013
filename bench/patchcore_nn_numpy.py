"""numpy's side of bench/patchcore_nn_bench.cpp: PatchCore's scoring step as a numpy user writes
it, on numpy's BLAS (OpenBLAS here), timed by itself.

    patchcore_nn_numpy.py PATCHES.npy BANK.npy REPS   prints the median of REPS steps in ms

The bank is prepared once, as the C++ side prepares it (centred, squared norms); each step
centres the patches, forms the product, adds |b|^2, takes each row's minimum and the exact
distance to the chosen row.
"""
import sys
import time

import numpy as np


def main(argv):
    patches = np.load(argv[1])
    bank = np.load(argv[2])
    reps = int(argv[3])
    mean = bank.mean(axis=0)
    centred = bank - mean
    sq = np.einsum("ij,ij->i", centred, centred)

    def step():
        p = patches - mean
        key = p @ centred.T
        key *= -2.0
        key += sq
        best = key.argmin(axis=1)
        diff = p - centred[best]
        return np.sqrt(np.einsum("ij,ij->i", diff, diff))

    step()  # the first run pays for page faults and BLAS start-up
    times = []
    for _ in range(reps):
        t0 = time.perf_counter()
        step()
        times.append((time.perf_counter() - t0) * 1e3)
    times.sort()
    print(f"{times[len(times) // 2]:.4f}", flush=True)


if __name__ == "__main__":
    main(sys.argv)
