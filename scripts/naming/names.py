#!/usr/bin/env python3
"""The naming rule's driver: runs clang-tidy's readability-identifier-naming
(configured in the repository's .clang-tidy) over the first-party sources of
a build's compile_commands.json.

  names.py check  [--build DIR] [-j N]   list every violation in src/, exit 1 if any
  names.py rename [--build DIR] [-j N]   rename every violation in src/ and each use of it
                                         in src/, tests/, bench/ and fuzz/

clang 14 cannot parse libstdc++ 12's <expected>, so clang-tidy reads the
stand-in in scripts/naming/include first. Headers reach the compiler through
the layers' link folders (build/layers/<layer>/...), so every path is turned
into its real path before it is compared, reported or edited.
"""
import argparse
import collections
import concurrent.futures
import json
import os
import re
import subprocess
import sys
import tempfile

import yaml

ROOT = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", ".."))
SHIM = os.path.join(ROOT, "scripts", "naming", "include")
CHECK = "readability-identifier-naming"
WARNING = re.compile(r"^(?P<path>[^:\s][^:]*):(?P<line>\d+):(?P<col>\d+): warning: (?P<text>.*) \[" + CHECK + r"\]$")
FATAL = re.compile(r"^(?P<path>[^:\s][^:]*):\d+:\d+: fatal error: (?P<text>.*)$")
STYLE = re.compile(r"^invalid case style for (?P<kind>[a-z ]+) '(?P<name>[^']+)'$")


def under(path, *folders):
    return any(path.startswith(os.path.join(ROOT, f) + os.sep) for f in folders)


def sources(build, folders):
    with open(os.path.join(build, "compile_commands.json")) as f:
        entries = json.load(f)
    seen = set()
    for entry in entries:
        path = os.path.realpath(os.path.join(entry["directory"], entry["file"]))
        if path.endswith(".cpp") and under(path, *folders) and path not in seen:
            seen.add(path)
            yield path


def tidy(build, config, path, fixes=None):
    cmd = [
        "clang-tidy", "-p", build, "--quiet", "--config-file=" + config,
        "--header-filter=^(" + re.escape(os.path.join(ROOT, "src")) + "|" +
        re.escape(os.path.join(os.path.realpath(build), "layers")) + ")/",
        "--extra-arg-before=-isystem" + SHIM, "--extra-arg=-std=c++2b", "--extra-arg=-ferror-limit=0",
        "--extra-arg=-Wno-unknown-warning-option",
    ]
    if fixes:
        cmd.append("--export-fixes=" + fixes)
    run = subprocess.run(cmd + [path], capture_output=True, text=True)
    return run.stdout + run.stderr


def run_all(args, files, export):
    tmp = tempfile.mkdtemp(prefix="names-") if export else None
    outputs = {}
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        jobs = {}
        for i, path in enumerate(files):
            fixes = os.path.join(tmp, f"{i}.yaml") if export else None
            jobs[pool.submit(tidy, args.build, args.config, path, fixes)] = (path, fixes)
        for job in concurrent.futures.as_completed(jobs):
            outputs[jobs[job]] = job.result()
    return outputs


def header_deps(build):
    """Each object's source and the first-party headers it read, from ninja's
    dependency log (empty when the tree has not been built)."""
    run = subprocess.run(["ninja", "-C", build, "-t", "deps"], capture_output=True, text=True)
    deps, current = collections.defaultdict(set), None
    for line in run.stdout.splitlines():
        if line and not line[0].isspace():
            current = None
            continue
        path = line.strip()
        if not path:
            continue
        real = os.path.realpath(os.path.join(build, path))
        if current is None:
            current = real  # the first dependency is the source itself
        elif under(real, "src", "tests", "bench", "fuzz"):
            deps[current].add(real)
    return deps


def mentioning(build, files, declared):
    """The files among `files` that include the header declaring one of the
    names in `declared` (name -> header) and name it as a whole word, in
    their own text or in a header of their own folder tree (uses inside src/
    headers are renamed by the pass over src/)."""
    if not declared:
        return []
    deps = header_deps(build)
    texts = {}

    def text(path):
        if path not in texts:
            with open(path, encoding="utf-8", errors="replace") as f:
                texts[path] = f.read()
        return texts[path]

    chosen = []
    for f in files:
        seen = deps.get(f, set())
        names = [n for n, header in declared.items() if header in seen]
        if not names:
            continue
        word = re.compile(r"\b(" + "|".join(map(re.escape, names)) + r")\b")
        own = [f] + [h for h in seen if not under(h, "src")]
        if any(word.search(text(p)) for p in own):
            chosen.append(f)
    return chosen


def violations(outputs):
    found, fatal = set(), []
    for (tu, _), text in outputs.items():
        for line in text.splitlines():
            m = WARNING.match(line)
            if m:
                path = os.path.realpath(m["path"])
                found.add((os.path.relpath(path, ROOT), int(m["line"]), int(m["col"]), m["text"]))
            m = FATAL.match(line)
            if m:
                fatal.append(f"{os.path.relpath(tu, ROOT)}: {m['text']}")
    return sorted(v for v in found if v[0].startswith("src/")), fatal


def check(args):
    files = sorted(sources(args.build, ["src"]))
    outputs = run_all(args, files, export=False)
    found, fatal = violations(outputs)
    for path, line, col, text in found:
        print(f"{path}:{line}:{col}: {text}")
    for text in fatal:
        print(f"could not parse {text}")
    print(f"{len(found)} naming violation(s) in {len(files)} source files", file=sys.stderr)
    return 1 if found or fatal else 0


# --- renaming -------------------------------------------------------------

def words(name):
    # clang-tidy's split: an acronym before a capitalised word is a word
    # of its own, and each word keeps only its first letter's case.
    return re.findall(r"[A-Z]+(?=[A-Z][a-z0-9])|[A-Z]?[a-z0-9]+|[A-Z]+", name)


def pascal(name):
    return "".join(w[0].upper() + w[1:].lower() for w in words(name))


def snake(name):
    return "_".join(w.lower() for w in words(name)) + "_"


def wanted(kind, name):
    if kind.endswith("member"):
        return snake(name)
    if kind == "enum constant":
        return "k" + pascal(name[1:] if re.match(r"k[A-Z]", name) else name)
    return pascal(name)


# Names whose rule-following spelling is already taken by another
# declaration in the same scope: the name chosen for them instead.
CHOSEN = {
    "tokenStore": "ConfigTokenStore",  # the interface it implements is TokenStore
}


def textual_targets(folders, textual):
    if not textual:
        return
    for folder in folders:
        for dirpath, dirs, names in os.walk(os.path.join(ROOT, folder)):
            dirs[:] = [d for d in dirs if d != "node_modules"]
            for n in sorted(names):
                if n.endswith((".h", ".cpp", ".hpp", ".inc")):
                    yield os.path.join(dirpath, n)


def original(path, offset, length, cache={}):
    if path not in cache:
        with open(path, "rb") as f:
            cache[path] = f.read()
    return cache[path][offset:None if length is None else offset + length]


def rename(args):
    folders = ["src", "tests", "bench", "fuzz"]
    # First the sources themselves (which finds every name to change), then
    # only those tests, benchmarks and fuzz targets that mention one of them.
    if args.fixes:
        # Re-apply fixes exported by an earlier run (its folders of YAML).
        return apply(args, {(None, os.path.join(d, f)): "" for d in args.fixes for f in os.listdir(d)})
    outputs = run_all(args, sorted(sources(args.build, ["src"])), export=True)
    declared = {}
    for text in outputs.values():
        for line in text.splitlines():
            m = WARNING.match(line)
            path = os.path.realpath(m["path"]) if m else ""
            if m and STYLE.match(m["text"]) and under(path, "src") and path.endswith(".h"):
                declared[STYLE.match(m["text"])["name"]] = path
    users = mentioning(args.build, sorted(sources(args.build, ["tests", "bench", "fuzz"])), declared)
    print(f"{len(declared)} name(s) declared in headers; {len(users)} test, bench and fuzz file(s) use them", file=sys.stderr)
    outputs.update(run_all(args, users, export=True))
    print("exported fixes: " + " ".join(sorted({os.path.dirname(f) for _, f in outputs if f})), file=sys.stderr)
    return apply(args, outputs)


def apply(args, outputs):
    folders = ["src", "tests", "bench", "fuzz"]
    # One entry per declaration in src/: its old name, its kind, and the edits
    # each translation unit proposes (an empty list means clang-tidy refused
    # to edit it there, usually because a use sits inside a macro).
    decls = {}
    for (tu, fixes), _ in outputs.items():
        if not fixes or not os.path.exists(fixes):
            continue
        with open(fixes) as f:
            doc = yaml.safe_load(f) or {}
        for diag in doc.get("Diagnostics", []):
            if diag.get("DiagnosticName") != CHECK:
                continue
            msg = diag["DiagnosticMessage"]
            path = os.path.realpath(msg["FilePath"])
            if not under(path, "src"):
                continue
            m = STYLE.match(msg["Message"])
            if not m:
                continue
            key = (path, msg["FileOffset"])
            entry = decls.setdefault(key, {"name": m["name"], "kind": m["kind"], "edits": set(), "refused": False})
            reps = msg.get("Replacements") or []
            if not reps:
                entry["refused"] = True
            for r in reps:
                target = os.path.realpath(r["FilePath"])
                # clang-tidy 14 also proposes edits at members used through
                # a lambda's implicit `this`; keep only edits of the name itself.
                if original(target, r["Offset"], r["Length"]) != m["name"].encode():
                    continue
                if target == path and r["Offset"] == msg["FileOffset"]:
                    entry["new"] = r["ReplacementText"]
                entry["edits"].add((target, r["Offset"], r["Length"], r["ReplacementText"]))
    edits = collections.defaultdict(set)
    textual = {}
    skipped = []
    for (path, _), entry in sorted(decls.items()):
        new = entry.setdefault("new", wanted(entry["kind"], entry["name"]))
        if entry["name"] in CHOSEN:
            new = entry["new"] = CHOSEN[entry["name"]]
            entry["edits"] = {(f, o, n, new) for f, o, n, _ in entry["edits"]}
        elif re.search(r"\b(class|struct|union|enum|enum class|using)\s+" + re.escape(new) + r"\b",
                       original(path, 0, None).decode("utf-8", "replace")):
            skipped.append(f"{os.path.relpath(path, ROOT)}: {entry['name']} -> {new} would collide with an existing {new}")
            entry["new"] = entry["name"] + " (not renamed)"
            continue
        # clang-tidy 14 renames a type alias's declaration but not its uses.
        if entry["refused"] or entry["kind"] in ("type alias", "typedef"):
            textual[entry["name"]] = (new, path if path.endswith(".cpp") else None)
        else:
            for e in entry["edits"]:
                edits[e[0]].add(e[1:])
    changed = set()
    for path, reps in edits.items():
        if not under(path, *folders):
            continue
        with open(path, "rb") as f:
            data = f.read()
        last = len(data) + 1
        for offset, length, text in sorted(reps, reverse=True):
            if offset + length > last:
                sys.exit(f"overlapping edits in {path} at byte {offset}")
            data = data[:offset] + text.encode() + data[offset + length:]
            last = offset
        with open(path, "wb") as f:
            f.write(data)
        changed.add(path)
    # Names clang-tidy would not touch are renamed as whole words: in their
    # own file when a .cpp declares them, else in every first-party file.
    for path in textual_targets(folders, textual):
        with open(path, encoding="utf-8") as f:
            text = f.read()
        mine = {old: new for old, (new, home) in textual.items() if home in (None, path)}
        if not mine:
            continue
        pattern = re.compile(r"\b(" + "|".join(map(re.escape, sorted(mine, key=len, reverse=True))) + r")\b")
        new_text = pattern.sub(lambda m: mine[m[1]], text)
        if new_text != text:
            with open(path, "w", encoding="utf-8") as f:
                f.write(new_text)
            changed.add(path)
    renames = sorted({(e["name"], e["new"], e["kind"]) for e in decls.values()})
    for old, new, kind in renames:
        print(f"{kind}: {old} -> {new}{'  (whole words)' if old in textual else ''}")
    if changed:
        subprocess.run(["clang-format", "-i", "--style=file"] + sorted(changed), check=True, cwd=ROOT)
    for text in skipped:
        print("not renamed, choose a name in CHOSEN: " + text)
    print(f"{len(renames) - len(skipped)} name(s) renamed in {len(changed)} file(s)", file=sys.stderr)
    return 1 if skipped else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("mode", choices=["check", "rename"])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--config", default=os.path.join(ROOT, ".clang-tidy"))
    parser.add_argument("-j", "--jobs", type=int, default=os.cpu_count())
    parser.add_argument("--fixes", nargs="+", help="rename: apply the fixes an earlier run exported, without clang-tidy")
    args = parser.parse_args()
    args.build = os.path.realpath(args.build)
    if not os.path.exists(os.path.join(args.build, "compile_commands.json")):
        sys.exit(f"{args.build}/compile_commands.json is missing: configure the build first")
    return check(args) if args.mode == "check" else rename(args)


if __name__ == "__main__":
    sys.exit(main())
