#!/usr/bin/env python3
"""The demo's console output, kept for comparing two builds of the program.

    scripts/console_snapshot.py WORK OUT [--linux PROGRAM_DIR] [--windows PROGRAM_DIR]

Runs the demo once with each program given: the Linux one directly, the Windows one under Wine
with the active code page 1252, 936 and 65001. Each writes OUT/SYSTEM.out and OUT/SYSTEM.err
(SYSTEM: linux, windows-1252, ...), with each number in a timing line masked as #, and
OUT/SYSTEM.status. The program is stopped in its pause, once its completion line is out; the
status then says "stopped in the pause" in place of the exit status.

The runs take place in WORK, in one folder per system that is laid out once: the gallery, the
network, the class list and the query image are copied there on the first run and kept, so
that a later run walks the same directory entries in the same order. Only the program and its
extension are copied again each run. Comparing two builds is then `diff -r OUT1 OUT2`.
"""
import argparse
import pathlib
import re
import shutil
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
WINE = ROOT / "scripts" / "windows" / "wine.sh"
COMPLETION = "图像检索完成！".encode("gbk")
TIMING = "耗时".encode("gbk")
DATA = ["images", "best_2026n_320.onnx", "cls.names", "3.jpg"]


def lay_out(source, folder, program_files):
    folder.mkdir(parents=True, exist_ok=True)
    for name in DATA:
        if not (folder / name).exists():
            if (source / name).is_dir():
                shutil.copytree(source / name, folder / name)
            else:
                shutil.copy2(source / name, folder / name)
    for name in program_files:
        shutil.copy2(source / name, folder / name)


def masked(data):
    return b"".join(re.sub(rb"[0-9]+", b"#", line) if TIMING in line else line
                    for line in data.splitlines(keepends=True))


def run(command, out, name, env=None):
    stdout_path, stderr_path = out / f"{name}.out.raw", out / f"{name}.err.raw"
    with open(stdout_path, "wb") as stdout, open(stderr_path, "wb") as stderr:
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=stdout,
                                   stderr=stderr, env=env)
        deadline = time.monotonic() + 300
        status = None
        while status is None and time.monotonic() < deadline:
            if COMPLETION in stdout_path.read_bytes():
                time.sleep(1)  # whatever follows the line, were it not the pause
                status = process.poll()
                if status is None:
                    process.kill()
                    status = "stopped in the pause"
                break
            status = process.poll()
            time.sleep(0.1)
        if status is None:
            process.kill()
            status = "timed out"
        process.wait()
    for raw, final in ((stdout_path, f"{name}.out"), (stderr_path, f"{name}.err")):
        (out / final).write_bytes(masked(raw.read_bytes()))
        raw.unlink()
    (out / f"{name}.status").write_text(f"{status}\n")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("work", type=pathlib.Path)
    parser.add_argument("out", type=pathlib.Path)
    parser.add_argument("--linux", type=pathlib.Path)
    parser.add_argument("--windows", type=pathlib.Path)
    options = parser.parse_args()
    options.out.mkdir(parents=True, exist_ok=True)
    if options.linux:
        folder = options.work / "linux"
        lay_out(options.linux, folder, ["image_retrieval", "vec0.so"])
        run([str(folder / "image_retrieval")], options.out, "linux")
    if options.windows:
        folder = options.work / "windows"
        lay_out(options.windows, folder, ["image_retrieval.exe", "vec0.dll"])
        session = options.work / "wine"
        subprocess.run(["bash", str(WINE), "start", str(session)], check=True)
        try:
            for code_page in ("1252", "936", "65001"):
                run(["bash", str(WINE), "run", str(session), code_page,
                     str(folder / "image_retrieval.exe")], options.out, f"windows-{code_page}")
        finally:
            subprocess.run(["bash", str(WINE), "stop", str(session)], check=False)
    return 0


if __name__ == "__main__":
    sys.exit(main())
