#!/usr/bin/python3
"""This tree's programs set beside those of another checkout (the revision before a change
to OpenCV or its patches, with its own builds), on the same images in one run, and both
beside onnxruntime on the same networks. Not one of the tests.

For each network, on one CPU and on a set of CPUs, in rounds that alternate the two trees:
the program's whole run per image (start to completion line, over the images), the bare
extraction loop's forward pass, and onnxruntime's forward pass (npm's onnxruntime-node, its
default graph optimisation, as many threads as CPUs). With --windows, the Windows programs
of both trees too, under Wine, on one CPU. Prints medians as a table.

Usage: bench_opencv.py ROOT --before OTHER_ROOT [--images N] [--rounds R] [--cpus LIST]
                       [--models NAME,...] [--work DIR] [--windows | --windows-only]
Both trees need their Linux build in build/ (and build-windows/ for --windows), configured
as scripts/test.sh does; scripts/bench_opencv.sh builds both and runs this.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "windows"))
from bench import lay_out, make_gallery, program_file_names, run_loop, run_program  # noqa: E402


def cpu_list(text):
    cpus = []
    for part in text.split(","):
        first, _, last = part.partition("-")
        cpus.extend(range(int(first), int(last or first) + 1))
    return cpus


def onnxruntime_ms(root, model, cpus, rounds, tensor):
    out = subprocess.run(
        ["taskset", "-c", ",".join(map(str, cpus)), "node",
         os.path.join(root, "scripts", "onnxruntime_forward.js"), model, str(len(cpus)),
         str(rounds), tensor],
        check=True, capture_output=True, text=True,
        env={**os.environ, "NODE_PATH": os.path.join(root, "node_modules")}).stdout
    return float(out.split()[1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("root")
    parser.add_argument("--before", required=True)
    parser.add_argument("--images", type=int, default=100)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--cpus", default="12-14", help="the CPUs of 'all'; 'one' is the first")
    parser.add_argument("--models", default="demo,yolo_cls_opset13,mobilenet_v3_opset14")
    parser.add_argument("--work", default=None,
                        help="where the run directories go (/dev/shm: the commits cost no disk"
                             " flush); the images are copied there once")
    parser.add_argument("--windows", action="store_true")
    parser.add_argument("--windows-only", action="store_true", help="the Windows programs alone")
    args = parser.parse_args()
    roots = {"before": os.path.abspath(args.before), "after": os.path.abspath(args.root)}
    cpus = cpu_list(args.cpus)
    settings = [("one CPU", cpus[:1]), (f"{len(cpus)} CPUs", cpus)]
    names = program_file_names(os.path.join(args.root, "build"))
    gallery = os.path.join(args.root, ".cache", "windows-bench", "640x480")
    make_gallery(gallery, args.images)
    tensor = os.path.join(args.root, "build", "reference", "inputs", "coffee.f32")

    wine_script = os.path.join(args.root, "scripts", "windows", "wine.sh")
    wine_dir = os.path.join(args.root, "build-windows", "wine-bench")
    args.windows = args.windows or args.windows_only
    if args.windows:
        subprocess.run(["bash", wine_script, "start", wine_dir], check=True)
    work = tempfile.mkdtemp(prefix="bench-opencv-", dir=args.work or os.path.join(args.root, "build"))
    rows = []
    try:
        if args.work:
            # The run directories hard-link their images, so these must be on the same file system.
            local = os.path.join(work, "gallery")
            os.makedirs(local)
            for picture in sorted(n for n in os.listdir(gallery) if n.endswith(".jpg"))[:args.images]:
                shutil.copy(os.path.join(gallery, picture), local)
            gallery = local
        for model_name in args.models.split(","):
            model = os.path.join(args.root, "build", "models", model_name + ".onnx")
            kinds = [] if args.windows_only else [(label, c, False) for label, c in settings]
            if args.windows or args.windows_only:
                kinds.append(("Windows under Wine, one CPU", cpus[:1], True))
            for label, use, windows in kinds:
                pin = ["taskset", "-c", ",".join(map(str, use))]
                runs = {tree: {"ms": [], "forward": []} for tree in roots}
                ort = []
                for round_number in range(args.rounds):
                    order = list(roots) if round_number % 2 == 0 else list(reversed(roots))
                    for tree in order:
                        bin_dir = os.path.join(roots[tree], "build-windows" if windows else "build",
                                               "bin")
                        exe = ".exe" if windows else ""
                        ext = "dll" if windows else "so"
                        prefix = ["bash", wine_script, "run", wine_dir, "1252"] if windows else []
                        files = [(os.path.join(bin_dir, "image_retrieval" + exe), "image_retrieval" + exe),
                                 (os.path.join(bin_dir, "vec0." + ext), "vec0." + ext),
                                 (model, names["model_file"]),
                                 (os.path.join(roots["after"], "build", "bin", names["class_list_file"]),
                                  names["class_list_file"])]
                        run_dir = os.path.join(work, f"{tree}-{round_number}")
                        lay_out(run_dir, files, gallery, args.images, names)
                        runs[tree]["ms"].append(run_program(
                            pin + prefix + [os.path.join(run_dir, "image_retrieval" + exe)],
                            args.images, names["completion_line"])["ms"])
                        loop = run_loop(pin + prefix + [os.path.join(bin_dir, "extraction_loop" + exe),
                                                        model, os.path.join(run_dir, names["gallery_dir"])])
                        runs[tree]["forward"].append(loop["inference_ms"])
                        shutil.rmtree(run_dir)
                    if not windows:
                        ort.append(onnxruntime_ms(args.root, model, use, 20, tensor))
                med = {tree: {k: statistics.median(v) for k, v in r.items()} for tree, r in runs.items()}
                ort_ms = statistics.median(ort) if ort else None
                rows.append((model_name, label, med, ort_ms))
                print(model_name, label, med, ort_ms, file=sys.stderr, flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)
        if args.windows:
            subprocess.run(["bash", wine_script, "stop", wine_dir])

    print(f"# {args.images} images of 640x480, {args.rounds} rounds (medians), CPUs {args.cpus}")
    print("| network | CPUs | whole run, ms per image: before | after | after / before |"
          " forward: before | after | onnxruntime | before / onnxruntime | after / onnxruntime |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for model_name, label, med, ort_ms in rows:
        b, a = med["before"], med["after"]
        cells = [model_name, label, f"{b['ms']:.2f}", f"{a['ms']:.2f}", f"{a['ms'] / b['ms']:.2f}",
                 f"{b['forward']:.2f}", f"{a['forward']:.2f}"]
        if ort_ms:
            cells += [f"{ort_ms:.2f}", f"{b['forward'] / ort_ms:.2f}", f"{a['forward'] / ort_ms:.2f}"]
        else:
            cells += ["-", "-", "-"]
        print("| " + " | ".join(cells) + " |")


if __name__ == "__main__":
    main()
