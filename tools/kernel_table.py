"""The kernel entries' tables, read as text for the tests and the benchmark:
kernels/common/kernel_table.h (the bridge's entries) and
kernels/common/model_kernel_table.h (those of tavrine_kernels.ops._model_kernels).

    entries = kernel_table.read()       # {method: KernelEntry}, in table order
    models = kernel_table.read_model()  # the second table's, the same way

Each KernelEntry has method, format, base, symbol, label, order and stream
(argument positions counted from 0, as in the header), min_dims ({position:
dimensions}), params ([(kind, name)] before the trailing stream) and kinds
(one letter per parameter, the stream included: p void *, q int64_t,
i int32_t, d double). A row this reader cannot read fails loudly."""

import re
from dataclasses import dataclass
from pathlib import Path

HEADER = Path(__file__).resolve().parent.parent / "kernels" / "common" / "kernel_table.h"
MODEL_HEADER = HEADER.with_name("model_kernel_table.h")

LETTER_OF_KIND = {"ptr": "p", "i64": "q", "i32": "i", "f64": "d"}

_ROW = re.compile(
    r'X\((?P<method>\w+),\s*"(?P<format>[A-Za-z]*)",\s*(?P<base>\w+),\s*(?P<symbol>\w+),\s*'
    r'"(?P<label>[^"]*)",\s*\((?P<order>[\d,\s]*)\),\s*(?P<stream>\d+),\s*'
    r'\((?P<min_dims>[\d,\s]*)\)\)')
_PARAMS = re.compile(r"#define TAVRINE_PARAMS_(\w+)\(P\)((?:[^\n]*\\\n)*[^\n]*)")
_PARAM = re.compile(r"P\((\w+), (\w+)\)")


@dataclass(frozen=True)
class KernelEntry:
    method: str
    format: str
    base: str
    symbol: str
    label: str
    order: tuple
    stream: int
    min_dims: dict
    params: tuple

    @property
    def kinds(self) -> str:
        return "".join(LETTER_OF_KIND[kind] for kind, _ in self.params) + "p"


def _numbers(text):
    return tuple(int(n) for n in text.replace(",", " ").split())


def read(header=HEADER, table_name="TAVRINE_KERNEL_TABLE") -> dict:
    """{method: KernelEntry} of every row of the table, in table order."""
    text = Path(header).read_text()
    table = re.search(rf"#define {table_name}\(X\)((?:[^\n]*\\\n)*[^\n]*)", text)
    assert table, f"no {table_name} in {header}"
    rows = table.group(1).replace("\\\n", " ")
    params = {base: tuple(_PARAM.findall(body)) for base, body in _PARAMS.findall(text)}
    entries = {}
    for row in _ROW.finditer(rows):
        base = row["base"]
        assert base in params, f"no TAVRINE_PARAMS_{base} in {header}"
        assert all(kind in LETTER_OF_KIND for kind, _ in params[base]), params[base]
        dims = _numbers(row["min_dims"])
        entries[row["method"]] = KernelEntry(
            method=row["method"], format=row["format"], base=base, symbol=row["symbol"],
            label=row["label"], order=_numbers(row["order"]), stream=int(row["stream"]),
            min_dims={position: n for position, n in enumerate(dims) if n}, params=params[base])
    assert len(entries) == rows.count("X("), f"a row of {header} was not read"
    return entries


def read_model() -> dict:
    """{method: KernelEntry} of every row of the model layers' table."""
    return read(MODEL_HEADER, "TAVRINE_MODEL_KERNEL_TABLE")
