#!/usr/bin/env python3
"""Checks the include graph of lib/ against the floors that lib/README.md lists.

A module is a header and its source (lib/pcb.h + lib/pcb.cpp; lib/fec/kernels.h
with its kernels_*.cpp). An arrow A -> B is a quoted #include of one of B's files
by one of A's. The README's floors table puts every module on a numbered floor;
its list of upward arrows names the few arrows that may run from a lower floor
to a higher one, each with its reason. The check fails on:
  - a module of lib/ on no floor, or a listed module that does not exist;
  - a circle between modules, once the listed upward arrows are set aside;
  - more than a handful (MAX_UPWARD) of listed upward arrows;
  - an upward arrow that is not listed, or a listed one that no longer exists;
  - a module of a self-contained folder (fec/, platform/) including anything
    outside its folder but the ground.
Usage: check_layers.py LIB_DIR      check lib/ (exit 1 with the faults)
       check_layers.py --self-test  run the checker on a table of small trees
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
FLOOR_ROW = re.compile(r'^\|\s*(\d+)\b[^|]*\|([^|]*)\|', re.M)
UPWARD = re.compile(r'^- `([\w/]+) -> ([\w/]+)`: \S', re.M)
SELF_CONTAINED = ('fec/', 'platform/')
GROUND = 'ground'
MAX_UPWARD = 5  # a handful, each with its reason


def module_of(path, headers):
    """Module name of a file path relative to lib/ (None for other files)."""
    stem, ext = os.path.splitext(path)
    if ext not in ('.h', '.cpp'):
        return None
    if ext == '.cpp' and stem not in headers or ext == '.h':
        # kernels_avx2.cpp, and a helper header such as kernels_avx2_util.h
        # that its kernel sources share, belong to kernels.h
        folder, base = os.path.split(stem)
        for h in headers:
            hf, hb = os.path.split(h)
            if h != stem and hf == folder and base.startswith(hb + '_'):
                return h
    return stem


def graph(files):
    """files: {path relative to lib/: text}. Returns (modules, arrows)."""
    headers = {os.path.splitext(p)[0] for p in files if p.endswith('.h')}
    modules, arrows = set(), set()
    for path, text in files.items():
        a = module_of(path, headers)
        if a is None:
            continue
        modules.add(a)
        for inc in INCLUDE.findall(text):
            # Includes resolve against lib/ (the include path), then beside the file.
            cands = [inc, os.path.normpath(os.path.join(os.path.dirname(path), inc))]
            target = next((c for c in cands if c in files), None)
            if target is None:
                continue  # the public header or a system header
            b = module_of(target, headers)
            if b and b != a:
                arrows.add((a, b))
    return modules, arrows


def circles(modules, arrows):
    """Strongly connected components of more than one module (Tarjan)."""
    succ = {m: sorted(b for a, b in arrows if a == m) for m in modules}
    index, low, stack, on, out = {}, {}, [], set(), []

    def visit(v):
        index[v] = low[v] = len(index)
        stack.append(v)
        on.add(v)
        for w in succ[v]:
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            comp = []
            while True:
                w = stack.pop()
                on.discard(w)
                comp.append(w)
                if w == v:
                    break
            if len(comp) > 1:
                out.append(sorted(comp))

    for m in sorted(modules):
        if m not in index:
            visit(m)
    return out


def parse_readme(text):
    floors = {}
    for num, cell in FLOOR_ROW.findall(text):
        for name in re.findall(r'`([\w/]+)`', cell):
            floors[name] = int(num)
    listed = set(UPWARD.findall(text))
    return floors, listed


def check(files, readme):
    """Faults of the tree against the README, and the graph's figures."""
    modules, arrows = graph(files)
    floors, listed = parse_readme(readme)
    faults = []
    for m in sorted(modules - floors.keys()):
        faults.append(f'module {m} is on no floor of lib/README.md')
    for m in sorted(floors.keys() - modules):
        faults.append(f'lib/README.md lists {m}, which is not a module of lib/')
    upward = {(a, b) for a, b in arrows if a in floors and b in floors and floors[b] > floors[a]}
    # A listed upward arrow is the one exception its reason names; without the
    # listed arrows the graph has no circle at all.
    for c in circles(modules, arrows - listed):
        faults.append('circle between modules: ' + ' <-> '.join(c))
    if len(listed) > MAX_UPWARD:
        faults.append(f'{len(listed)} upward arrows listed: at most {MAX_UPWARD}')
    for a, b in sorted(upward - listed):
        faults.append(f'upward arrow {a} -> {b} (floor {floors[a]} to {floors[b]}) is not listed')
    for a, b in sorted(listed - upward):
        faults.append(f'listed upward arrow {a} -> {b} does not exist (any more)')
    for a, b in sorted(arrows):
        for folder in SELF_CONTAINED:
            if a.startswith(folder) and not b.startswith(folder) and b != GROUND:
                faults.append(f'{a} includes {b}, outside {folder} and the ground')
    figures = {'modules': len(modules), 'arrows': len(arrows), 'upward': len(upward),
               'circles': len(circles(modules, arrows)),
               'closed': sorted('<->'.join(c) for c in circles(modules, arrows))}
    return faults, figures


def read_tree(lib):
    files = {}
    for root, _, names in os.walk(lib):
        for n in names:
            if n.endswith(('.h', '.cpp')):
                p = os.path.join(root, n)
                with open(p, encoding='utf-8') as f:
                    files[os.path.relpath(p, lib)] = f.read()
    return files


def self_test():
    readme = ('| 0 ground | `ground` |\n| 1 codec | `fec/codec` |\n| 2 block | `pcb` |\n'
              '| 3 paths | `send` `recv` |\n')
    base = {'ground.h': '', 'ground.cpp': '#include "ground.h"\n',
            'fec/codec.h': '', 'fec/codec.cpp': '#include "fec/codec.h"\n#include "ground.h"\n',
            'pcb.h': '', 'pcb.cpp': '#include "pcb.h"\n#include "jalt.h"\n#include <mutex>\n',
            'send.h': '', 'send.cpp': '#include "send.h"\n#include "pcb.h"\n#include "fec/codec.h"\n',
            'recv.h': '', 'recv.cpp': '#include "recv.h"\n#include "send.h"\n'}
    listed = readme + '- `pcb -> send`: destruction names the refill callback.\n'
    cases = [  # (what, changed files, readme, faults expected (substrings))
        ('a sound tree passes', {}, readme, []),
        ('an unlisted upward arrow', {'pcb.cpp': '#include "send.h"\n'}, readme,
         ['upward arrow pcb -> send']),
        ('a listed upward arrow passes', {'pcb.cpp': '#include "send.h"\n'}, listed, []),
        ('a listed arrow that went away', {}, listed, ['pcb -> send does not exist']),
        ('a circle on one floor', {'send.cpp': '#include "recv.h"\n'}, readme,
         ['circle between modules: recv <-> send']),
        ('the codec reaching a socket', {'fec/codec.cpp': '#include "pcb.h"\n'}, readme,
         ['upward arrow fec/codec -> pcb', 'fec/codec includes pcb, outside fec/']),
        ('a new module on no floor', {'timer.h': '', 'timer.cpp': '#include "timer.h"\n'}, readme,
         ['module timer is on no floor']),
        ('a kernel source belongs to its header',
         {'fec/kernels.h': '', 'fec/kernels_avx2.cpp': '#include "pcb.h"\n'},
         readme.replace('`fec/codec`', '`fec/codec` `fec/kernels`'),
         ['fec/kernels includes pcb']),
        ('a helper header of the kernels belongs to their module',
         {'fec/kernels.h': '', 'fec/kernels_avx2_util.h': '#include "fec/kernels.h"\n',
          'fec/kernels_avx2.cpp': '#include "fec/kernels.h"\n#include "fec/kernels_avx2_util.h"\n'},
         readme.replace('`fec/codec`', '`fec/codec` `fec/kernels`'), []),
        ('a listed module that is gone', {}, readme + '| 4 top | `api` |\n',
         ['lists api, which is not a module']),
    ]
    failed = 0
    for what, change, text, expected in cases:
        faults, _ = check({**base, **change}, text)
        ok = all(any(e in f for f in faults) for e in expected) if expected else not faults
        print(('ok   ' if ok else 'FAIL ') + what + ('' if ok else f': {faults}'))
        failed += not ok
    return 1 if failed else 0


def main(argv):
    if len(argv) == 2 and argv[1] == '--self-test':
        return self_test()
    if len(argv) != 2:
        print(__doc__)
        return 2
    lib = argv[1]
    with open(os.path.join(lib, 'README.md'), encoding='utf-8') as f:
        readme = f.read()
    faults, fig = check(read_tree(lib), readme)
    print(f"{fig['modules']} modules, {fig['arrows']} arrows, {fig['upward']} upward, "
          f"{fig['circles']} circles through listed arrows {fig['closed']}")
    for f in faults:
        print('fault: ' + f)
    return 1 if faults else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
