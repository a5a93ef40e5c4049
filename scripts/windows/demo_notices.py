#!/usr/bin/python3
"""Write the notices of the Windows package's demo data.

Usage: demo_notices.py MAKE_DEMO_PY SKIMAGE_DATA_DIR SKIMAGE_COPYRIGHT

For each photo of the demo gallery (make_demo.py's GALLERY), the words of
scikit-image's own loader for it (skimage/data/_fetchers.py, in the package the
photos come from): what it is, where it was taken from and on what terms, with
the parameters and return values left out. Then that package's copyright file,
whose terms cover the data where a photo's own words state none. The query
image 3.jpg is a shrunk copy of one gallery photo; the demo network is the
project's own.
"""
import ast
import re
import sys

SKIPPED_SECTIONS = {"Parameters", "Returns"}


def gallery_of(make_demo):
    """make_demo.py's GALLERY and QUERY_SOURCE, read without running it."""
    values = {}
    for node in ast.parse(open(make_demo, encoding="utf-8").read()).body:
        if isinstance(node, ast.Assign) and isinstance(node.targets[0], ast.Name):
            if node.targets[0].id in ("GALLERY", "QUERY_SOURCE"):
                values[node.targets[0].id] = ast.literal_eval(node.value)
    return values["GALLERY"], values["QUERY_SOURCE"]


def loader_words(fetchers):
    """Sample file name -> the docstring of the loader that reads it."""
    words = {}
    for node in ast.parse(open(fetchers, encoding="utf-8").read()).body:
        if not isinstance(node, ast.FunctionDef):
            continue
        docstring = ast.get_docstring(node)
        if not docstring:
            continue
        for call in ast.walk(node):
            if (isinstance(call, ast.Call) and isinstance(call.func, ast.Name)
                    and call.func.id in ("_load", "_fetch") and call.args
                    and isinstance(call.args[0], ast.Constant)):
                name = str(call.args[0].value)
                if name.startswith("data/"):
                    words.setdefault(name[len("data/"):], docstring)
    return words


def without_sections(docstring):
    """The docstring without its Parameters and Returns sections."""
    lines = docstring.splitlines()
    kept, skipping = [], False
    for i, line in enumerate(lines):
        underlined = i + 1 < len(lines) and re.fullmatch(r"-{3,}", lines[i + 1].strip())
        if underlined:
            skipping = line.strip() in SKIPPED_SECTIONS
        if not skipping:
            kept.append(line)
    return "\n".join(kept).strip()


def main():
    make_demo, data_dir, copyright_file = sys.argv[1:4]
    gallery, query_source = gallery_of(make_demo)
    words = loader_words(f"{data_dir}/_fetchers.py")
    print("The demo network best_2026n_320.onnx and its class list cls.names are this project's own:")
    print("written by its scripts/make_models.py, with fixed weights; no third party's.")
    print()
    print("The demo photos in images\\ are scikit-image's sample data, from Debian's package")
    print("python3-skimage: copied unchanged where a photo keeps its format, re-encoded as JPEG")
    print("where scikit-image's file is a PNG and the photo's name here ends in .jpg.")
    print(f"The query image 3.jpg is a shrunk copy of images\\{query_source.replace('/', chr(92))}.")
    print("For each photo, scikit-image's own words on it; then the package's copyright file,")
    print("whose terms cover the data where a photo's words state none.")
    for gallery_name, sample in gallery.items():
        if sample not in words:
            sys.exit(f"demo_notices.py: no loader in {data_dir}/_fetchers.py reads {sample}")
        print()
        print(f"images\\{gallery_name.replace('/', chr(92))} (scikit-image's {sample})")
        print()
        for line in without_sections(words[sample]).splitlines():
            print(f"    {line}".rstrip())
    print()
    print("python3-skimage's copyright file:")
    print()
    sys.stdout.write(open(copyright_file, encoding="utf-8").read())


if __name__ == "__main__":
    main()
