#!/usr/bin/env python3
"""Writes the benchmark's archives into a folder: make_archives.py <folder> [name...]
Without names it writes the five below; resume.zip is written only when named.

game.zip    about 512 MiB: 2,000 files of a game's kinds, half text-like, half random bytes,
            a few of them far larger than the rest, and the version file halfway; deflate.
small.zip   50,000 files of 0 to 5 KiB (128 MiB in all) in 250 folders; deflate.
stored.zip  one stored member of 1 GiB.
many.zip    200,000 files of 0 to 5 KiB (about 500 MiB in all) in 1,000 folders, and the
            version file halfway; deflate.
tiny.zip    1,000,000 stored files of 16 bytes (about 130 MiB of archive) in 1,000 folders.
resume.zip  about 200 MiB: 400 files, three in four random bytes, and the version file
            halfway; deflate. bench/resume serves it throttled and cut.

The content is fixed by a seed, so every run measures the same archives.
"""

import random
import sys
import zipfile
from pathlib import Path

MiB = 1 << 20
STAMP = (2024, 1, 1, 0, 0, 0)

base = random.Random(20240101)

# Random bytes are cut from one pool at random offsets: deflate's 32 KiB window never sees
# a repeat, so they stay incompressible.
POOL = b"".join(base.randbytes(MiB) for _ in range(64))

WORDS = ["".join(base.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(base.randint(2, 9)))
         for _ in range(2000)]
TEXT = (" ".join(base.choices(WORDS, k=2_000_000)) + "\n").encode()


# The version file, halfway through the game and the many archives, as the bench's settings name
# it: the install commits it last.
VERSION = ("version", b"1\n")


def cut(pool: bytes, size: int, rng: random.Random) -> bytes:
    """`size` bytes from `pool`, starting anywhere and wrapping around."""
    out = bytearray()
    while len(out) < size:
        start = rng.randrange(len(pool))
        out += pool[start:start + size - len(out)]
    return bytes(out)


def member(name: str) -> zipfile.ZipInfo:
    info = zipfile.ZipInfo(name, STAMP)
    info.external_attr = 0o644 << 16
    return info


def write_zip(path: Path, files) -> None:
    partial = path.with_suffix(".partial")
    with zipfile.ZipFile(partial, "w", zipfile.ZIP_DEFLATED, compresslevel=6) as archive:
        for name, data in files:
            info = member(name)
            info.compress_type = zipfile.ZIP_DEFLATED
            archive.writestr(info, data, compresslevel=6)
    partial.rename(path)


def game_files():
    rng = random.Random("game")
    kinds = [("textures", ".dds", POOL), ("sounds", ".ogg", POOL),
             ("scripts", ".lua", TEXT), ("levels", ".map", TEXT)]
    # Sizes spread evenly on a log scale from 1 KiB to 4 MiB, then four large packs.
    sizes = [int(2 ** rng.uniform(10, 22)) for _ in range(1996)]
    scale = (600 * MiB) / sum(sizes)
    sizes = [max(1, int(size * scale)) for size in sizes]
    for index, size in enumerate(sizes):
        if index == len(sizes) // 2:
            yield VERSION
        folder, ext, pool = kinds[index % len(kinds)]
        yield f"data/{folder}/{index // 100:02d}/{folder[:-1]}{index:04d}{ext}", cut(pool, size, rng)
    yield "data/music.pak", cut(POOL, 48 * MiB, rng)
    yield "data/cinematics.pak", cut(POOL, 24 * MiB, rng)
    yield "data/world.pak", cut(TEXT, 40 * MiB, rng)
    yield "data/dialogue.pak", cut(TEXT, 36 * MiB, rng)


def resume_files():
    rng = random.Random("resume")
    sizes = [int(2 ** rng.uniform(12, 21)) for _ in range(400)]
    scale = (245 * MiB) / sum(sizes)
    for index, size in enumerate(sizes):
        if index == len(sizes) // 2:
            yield VERSION
        pool = TEXT if index % 4 == 3 else POOL
        yield f"data/{index // 50:02d}/part{index:03d}.bin", cut(pool, max(1, int(size * scale)), rng)


def small_files():
    rng = random.Random("small")
    for index in range(50_000):
        pool = TEXT if index % 2 else POOL
        yield f"assets/{index // 200:03d}/item{index:05d}.dat", cut(pool, rng.randrange(0, 5243), rng)


def many_files():
    rng = random.Random("many")
    for index in range(200_000):
        if index == 100_000:
            yield VERSION
        pool = TEXT if index % 2 else POOL
        yield f"assets/{index // 200:03d}/item{index:06d}.dat", cut(pool, rng.randrange(0, 5243), rng)


def write_tiny(path: Path) -> None:
    rng = random.Random("tiny")
    partial = path.with_suffix(".partial")
    with zipfile.ZipFile(partial, "w", zipfile.ZIP_STORED) as archive:
        for index in range(1_000_000):
            info = member(f"t/{index // 1000:03d}/{index:07d}")
            info.compress_type = zipfile.ZIP_STORED
            archive.writestr(info, rng.randbytes(16))
    partial.rename(path)


def write_stored(path: Path) -> None:
    rng = random.Random("stored")
    partial = path.with_suffix(".partial")
    with zipfile.ZipFile(partial, "w", zipfile.ZIP_STORED) as archive:
        info = member("movie.bin")
        info.compress_type = zipfile.ZIP_STORED
        with archive.open(info, "w", force_zip64=True) as out:
            for _ in range(1024):
                out.write(cut(POOL, MiB, rng))
    partial.rename(path)


ARCHIVES = {"game.zip": lambda p: write_zip(p, game_files()),
            "small.zip": lambda p: write_zip(p, small_files()),
            "stored.zip": write_stored,
            "many.zip": lambda p: write_zip(p, many_files()),
            "tiny.zip": write_tiny,
            "resume.zip": lambda p: write_zip(p, resume_files())}
DEFAULT = ["game.zip", "small.zip", "stored.zip", "many.zip", "tiny.zip"]


def main() -> None:
    folder = Path(sys.argv[1])
    folder.mkdir(parents=True, exist_ok=True)
    for name in sys.argv[2:] or DEFAULT:
        make = ARCHIVES[name]
        path = folder / name
        if not path.exists():
            print(f"bench: generating {name}", file=sys.stderr, flush=True)
            make(path)


if __name__ == "__main__":
    main()
