#!/usr/bin/python3
"""The Windows program under Wine set beside the Linux program, on the same machine and the
same images, in one run: the program's whole run and its extractor's timing lines, and the
bare extraction loop of each build (the extractor's steps: decode, input blob, forward). Then the Windows
program's peak memory on a small and a large gallery.

Usage: bench.py ROOT [--images N] [--large N] [--rounds R] [--cpu CPU] [--model NAME]
Run through scripts/windows/bench.sh, which builds both programs first.
"""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import cv2
import numpy as np

TIMING = re.compile(r"^(图片前期处理耗时|模型推理耗时|总耗时): (-?\d+) 毫秒$")


def program_file_names(build_dir):
    """The names the program looks for beside itself, as the build wrote them down."""
    names = {}
    with open(os.path.join(build_dir, "program_files.sh"), encoding="utf-8") as listing:
        for line in listing:
            key, equals, value = line.strip().partition("=")
            if equals and not key.startswith("#"):
                names[key] = value.strip("'")
    return names


def make_gallery(directory, count):
    """Deterministic photo-like 640x480 JPEGs: gradients, shapes and noise."""
    os.makedirs(directory, exist_ok=True)
    have = len([n for n in os.listdir(directory) if n.endswith(".jpg")])
    if have >= count:
        return
    rng = np.random.default_rng(2026)
    ys, xs = np.mgrid[0:480, 0:640].astype(np.float32)
    for i in range(count):
        colour = rng.integers(0, 256, 3)
        angle = rng.uniform(0, np.pi)
        ramp = (np.cos(angle) * xs + np.sin(angle) * ys) / 800.0
        image = np.clip(colour[None, None, :] * (0.5 + ramp[..., None]), 0, 255)
        image = image.astype(np.uint8)
        for _ in range(8):
            centre = (int(rng.integers(0, 640)), int(rng.integers(0, 480)))
            shade = tuple(int(c) for c in rng.integers(0, 256, 3))
            cv2.circle(image, centre, int(rng.integers(10, 120)), shade, -1)
        noise = rng.normal(0, 12, image.shape)
        image = np.clip(image + noise, 0, 255).astype(np.uint8)
        cv2.imwrite(os.path.join(directory, f"{i:05d}.jpg"), image,
                    [cv2.IMWRITE_JPEG_QUALITY, 90])


def lay_out(run_dir, program_files, gallery, count, names):
    """A program directory: its files copied, the first `count` images hard-linked, the
    gallery and the query under the program's `names`."""
    images = os.path.join(run_dir, names["gallery_dir"])
    os.makedirs(images)
    for source, name in program_files:
        shutil.copy(source, os.path.join(run_dir, name))
    pictures = sorted(n for n in os.listdir(gallery) if n.endswith(".jpg"))[:count]
    for picture in pictures:
        os.link(os.path.join(gallery, picture), os.path.join(images, picture))
    shutil.copy(os.path.join(gallery, pictures[0]), os.path.join(run_dir, names["query_image"]))


def peak_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def run_program(command, count, completion):
    """Runs the program to its `completion` line; stops it in its pause."""
    start = time.monotonic()
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                               stdin=subprocess.DEVNULL, cwd="/")
    timings = {"图片前期处理耗时": [], "模型推理耗时": [], "总耗时": []}
    seconds, peak = None, 0
    for raw in process.stdout:
        line = raw.decode("gbk", "replace").rstrip("\r\n")
        match = TIMING.match(line)
        if match:
            timings[match.group(1)].append(int(match.group(2)))
        if line == completion:
            seconds = time.monotonic() - start
            peak = peak_kib(process.pid)
            break
    process.kill()
    process.wait()
    if seconds is None:
        sys.exit(f"the program did not complete: {command}")
    # The query's own lines are the last three.
    means = {k: statistics.mean(v[:count]) for k, v in timings.items()}
    return {"ms": seconds * 1000 / count, "peak": peak, **means}


def run_loop(command):
    out = subprocess.run(command, check=True, capture_output=True, text=True, cwd="/").stdout
    values = dict(line.split() for line in out.splitlines())
    return {k: float(v) for k, v in values.items()}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("root")
    parser.add_argument("--images", type=int, default=800)
    parser.add_argument("--large", type=int, default=4000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--cpu", type=int, default=None)
    parser.add_argument("--model", default="demo", help="a generated network of build/models")
    args = parser.parse_args()
    root = args.root
    linux_bin = os.path.join(root, "build", "bin")
    windows_bin = os.path.join(root, "build-windows", "bin")
    model = os.path.join(root, "build", "models", args.model + ".onnx")
    names = program_file_names(os.path.join(root, "build"))
    completion = names["completion_line"]
    gallery = os.path.join(root, ".cache", "windows-bench", "640x480")
    make_gallery(gallery, max(args.images, args.large))

    wine_script = os.path.join(root, "scripts", "windows", "wine.sh")
    wine_dir = os.path.join(root, "build-windows", "wine-bench")
    subprocess.run(["bash", wine_script, "start", wine_dir], check=True)
    wine = ["bash", wine_script, "run", wine_dir, "1252"]
    pin = ["taskset", "-c", str(args.cpu)] if args.cpu is not None else []

    work = tempfile.mkdtemp(dir=os.path.join(root, "build-windows"))
    try:
        classes = names["class_list_file"]
        common = [(model, names["model_file"]), (os.path.join(linux_bin, classes), classes)]
        builds = {
            "linux": ([(os.path.join(linux_bin, "image_retrieval"), "image_retrieval"),
                       (os.path.join(linux_bin, "vec0.so"), "vec0.so")] + common,
                      "image_retrieval", [],
                      [os.path.join(linux_bin, "extraction_loop")]),
            "windows": ([(os.path.join(windows_bin, "image_retrieval.exe"), "image_retrieval.exe"),
                         (os.path.join(windows_bin, "vec0.dll"), "vec0.dll")] + common,
                        "image_retrieval.exe", wine,
                        wine + [os.path.join(windows_bin, "extraction_loop.exe")]),
        }
        results = {name: {"program": [], "loop": []} for name in builds}
        for round_number in range(args.rounds):
            order = list(builds) if round_number % 2 == 0 else list(reversed(builds))
            for name in order:
                files, program, prefix, loop = builds[name]
                run_dir = os.path.join(work, f"{name}-{round_number}")
                lay_out(run_dir, files, gallery, args.images, names)
                results[name]["program"].append(
                    run_program(pin + prefix + [os.path.join(run_dir, program)], args.images,
                                completion))
                results[name]["loop"].append(
                    run_loop(pin + loop + [model, os.path.join(run_dir, names["gallery_dir"])]))
                shutil.rmtree(run_dir)

        def median(name, kind, key):
            return statistics.median(r[key] for r in results[name][kind])

        print(f"# {args.images} images of 640x480, network {args.model}, {args.rounds} rounds (medians),"
              f" nproc {os.cpu_count()}" + (f", all on CPU {args.cpu}" if pin else ""))
        print("| ms per image | Linux | Windows under Wine | Windows / Linux |")
        print("|---|---|---|---|")
        rows = [("whole run (start to completion line)", "program", "ms"),
                ("extractor: 图片前期处理耗时 (mean)", "program", "图片前期处理耗时"),
                ("extractor: 模型推理耗时 (mean)", "program", "模型推理耗时"),
                ("extractor: 总耗时 (mean)", "program", "总耗时"),
                ("bare loop, in all", "loop", "ms_per_image"),
                ("bare loop, decode + blob", "loop", "preprocessing_ms"),
                ("bare loop, decode", "loop", "decoding_ms"),
                ("bare loop, forward", "loop", "inference_ms")]
        for label, kind, key in rows:
            linux, windows = median("linux", kind, key), median("windows", kind, key)
            ratio = f"{windows / linux:.2f}" if linux > 0 else "-"
            print(f"| {label} | {linux:.2f} | {windows:.2f} | {ratio} |")
        print(f"whole run minus bare loop (the program's own work, with the commits): "
              f"Linux {median('linux', 'program', 'ms') - median('linux', 'loop', 'ms_per_image'):.2f}"
              f" ms, Windows {median('windows', 'program', 'ms') - median('windows', 'loop', 'ms_per_image'):.2f}"
              " ms per image")

        # Peak memory of the Windows program, small gallery against large.
        peaks = {}
        files, program, prefix, _ = builds["windows"]
        for count in (args.large // 10, args.large):
            run_dir = os.path.join(work, f"memory-{count}")
            lay_out(run_dir, files, gallery, count, names)
            peaks[count] = run_program(pin + prefix + [os.path.join(run_dir, program)], count,
                                       completion)["peak"]
            shutil.rmtree(run_dir)
        small, large = sorted(peaks)
        print(f"Windows program's peak memory under Wine: {peaks[small]} KiB at {small} images,"
              f" {peaks[large]} KiB at {large} images ({peaks[large] - peaks[small]:+d} KiB)")
    finally:
        shutil.rmtree(work, ignore_errors=True)
        subprocess.run(["bash", wine_script, "stop", wine_dir])


if __name__ == "__main__":
    main()
