"""Rewrites a CUDA source for the SIMT emulation (include/simt.h), keeping
every line where it was, so that compiler and sanitizer reports name the
original lines:

- each launch `kernel<<<grid, block[, shared[, stream]]>>>(args)` becomes
  `::tavrine_simt::launch(kernel, ::tavrine_simt::Config(grid, block, ...), args)`;
- each `__global__` function loses its `__launch_bounds__(n[, blocks])` and
  gets `TAVRINE_SIMT_KERNEL(n)` (or `(0)`) as the first statement of its body.

    python rewrite.py SOURCE.cu OUTPUT.cpp
"""
import re
import sys


def _matching(text, start, open_char, close_char):
    """The index just past the bracket closing the one at text[start]."""
    depth = 0
    for i in range(start, len(text)):
        if text[i] == open_char:
            depth += 1
        elif text[i] == close_char:
            depth -= 1
            if depth == 0:
                return i + 1
    raise ValueError(f"no {close_char!r} closes the {open_char!r} at offset {start}")


def _callee_start(text, end):
    """The start of the expression naming the kernel that ends at `end`: an
    identifier, possibly qualified, possibly with template arguments."""
    i = end
    while i > 0 and text[i - 1].isspace():
        i -= 1
    if text[i - 1] == ">":  # template arguments: back to the matching '<'
        depth = 0
        while i > 0:
            i -= 1
            if text[i] == ">":
                depth += 1
            elif text[i] == "<":
                depth -= 1
                if depth == 0:
                    break
    while i > 0 and (text[i - 1].isalnum() or text[i - 1] in "_:"):
        i -= 1
    return i


def rewrite_launches(text):
    out, position = [], 0
    while (chevrons := text.find("<<<", position)) != -1:
        callee = _callee_start(text, chevrons)
        config_end = text.index(">>>", chevrons)
        open_paren = config_end + 3
        while text[open_paren].isspace():
            open_paren += 1
        if text[open_paren] != "(":
            raise ValueError(f"a launch without arguments at offset {chevrons}")
        close = _matching(text, open_paren, "(", ")")
        name = text[callee:chevrons].strip()
        config = text[chevrons + 3:config_end]
        args = text[open_paren + 1:close - 1]
        replaced = (f"::tavrine_simt::launch({name}, ::tavrine_simt::Config({config})"
                    f"{', ' if args.strip() else ''}{args})")
        lost = text[callee:close].count("\n") - replaced.count("\n")
        out.append(text[position:callee] + replaced + "\n" * lost)
        position = close
    out.append(text[position:])
    return "".join(out)


_BOUNDS = re.compile(r"__launch_bounds__\s*\(")


def _first_argument(text):
    """The text before the first comma outside brackets."""
    depth = 0
    for i, c in enumerate(text):
        if c in "(<[":
            depth += 1
        elif c in ")>]":
            depth -= 1
        elif c == "," and depth == 0:
            return text[:i]
    return text


def rewrite_kernels(text):
    out, position = [], 0
    while (found := text.find("__global__", position)) != -1:
        body = found
        while text[body] not in "{;":
            body = _matching(text, body, "(", ")") if text[body] == "(" else body + 1
        out.append(text[position:found])
        head = text[found:body]
        bounds = "0"
        if (match := _BOUNDS.search(head)):
            close = _matching(head, match.end() - 1, "(", ")")
            bounds = _first_argument(head[match.end():close - 1])  # the threads; not the blocks a multiprocessor
            head = head[:match.start()] + " " * (close - match.start()) + head[close:]
        out.append(head)
        if text[body] == "{":
            out.append(f"{{ TAVRINE_SIMT_KERNEL({bounds})")
            position = body + 1
        else:
            position = body
    out.append(text[position:])
    return "".join(out)


def rewrite(text, source_name):
    return f'#line 1 "{source_name}"\n' + rewrite_launches(rewrite_kernels(text))


if __name__ == "__main__":
    source, output = sys.argv[1:]
    with open(source, encoding="utf-8") as f:
        text = f.read()
    with open(output, "w", encoding="utf-8") as f:
        f.write(rewrite(text, source))
