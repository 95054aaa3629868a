"""Reads the sanitizer logs of the sanitized Python run and fails on the module's own faults.

Every memory error and undefined-behaviour report counts. Leak reports count only when the
first frame past the allocator belongs to the module: the interpreter keeps objects alive at exit
that the leak checker cannot see through, and those are not ours.
"""

import re
import sys

OUR_FRAME = re.compile(r"taverin::|pybind11::|_?taverin\.cpython-")
ALLOCATOR_FRAME = re.compile(r"\bin (operator new|malloc|calloc|realloc|__interceptor_\w+)\b"
                             r"|libasan|asan_")
FAULT = re.compile(r"ERROR: AddressSanitizer|runtime error:|ERROR: UndefinedBehaviorSanitizer")


def leak_blocks(text):
    """Each leak report as its list of stack frame lines."""
    for block in re.split(r"\n(?=(?:Direct|Indirect) leak of)", text):
        if block.startswith(("Direct leak of", "Indirect leak of")):
            yield [line.strip() for line in block.splitlines() if line.strip().startswith("#")]


def is_ours(frames):
    beyond_allocator = [frame for frame in frames if not ALLOCATOR_FRAME.search(frame)]
    return bool(beyond_allocator) and bool(OUR_FRAME.search(beyond_allocator[0]))


def main(paths):
    problems = []
    for path in paths:
        with open(path, errors="replace") as log:
            text = log.read()
        problems += [f"{path}: {line}" for line in text.splitlines() if FAULT.search(line)]
        problems += [f"{path}: leak\n    " + "\n    ".join(frames[:8])
                     for frames in leak_blocks(text) if is_ours(frames)]
    for problem in problems:
        print(problem)
    print(f"sanitizer logs: {len(paths)} read, {len(problems)} faults of the module")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main([path for path in sys.argv[1:] if not path.endswith("*")]))
