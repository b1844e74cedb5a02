"""The model tier (tests/models): pretrained models from the hub through the
ops, run once in an interpreter of its own (this one has its kernel entries
resolved to the recording doubles). Each of its modules is a test here: it
fails when any of the module's tests failed, and skips, with their reasons,
when any of them skipped (a model that cannot be downloaded), so that a
model that did not run never passes. The tier's figures and its time are
printed as it ends."""
import os
import subprocess
import sys
import time
import xml.etree.ElementTree as ET
from pathlib import Path

import pytest

MODELS_SUITE = Path(__file__).resolve().parent / "models"
MODULES = sorted(p.stem for p in MODELS_SUITE.glob("test_*.py"))


@pytest.fixture(scope="module")
def tier(tmp_path_factory):
    for needed in ("torch", "transformers", "sentence_transformers"):
        pytest.importorskip(needed, reason=f"the model tier needs {needed} (the models extra)")
    report = tmp_path_factory.mktemp("models") / "report.xml"
    env = dict(os.environ)
    env.pop("PYTHONPATH", None)
    started = time.monotonic()
    done = subprocess.run([sys.executable, "-m", "pytest", str(MODELS_SUITE), "-q",
                           "-p", "no:cacheprovider", f"--junitxml={report}"],
                          capture_output=True, text=True, check=False, timeout=1800, env=env,
                          cwd=MODELS_SUITE.parent.parent)
    seconds = time.monotonic() - started
    results = {module: [] for module in MODULES}
    if report.exists():
        for case in ET.parse(report).iter("testcase"):
            module = next((part for part in case.get("classname", "").split(".")
                           if part.startswith("test_")), None)
            outcome = next((child for child in case
                            if child.tag in ("failure", "error", "skipped")), None)
            results.setdefault(module, []).append((case.get("name"), outcome))
    figures = [line for line in done.stdout.splitlines() if line.startswith("figure: ")]
    return done, results, figures, seconds


@pytest.mark.parametrize("module", MODULES)
def test_model_tier(tier, module, capsys):
    done, results, figures, seconds = tier
    cases = results.get(module, [])
    output = f"exit {done.returncode}\n{done.stdout[-12000:]}\n{done.stderr[-4000:]}"
    if module == MODULES[-1]:
        with capsys.disabled():
            print(f"\nmodel tier: {seconds:.0f} s", *figures, sep="\n")
    assert cases, f"no test of {module} ran\n{output}"
    failed = [name for name, outcome in cases if outcome is not None and outcome.tag != "skipped"]
    assert not failed, f"{module}: {', '.join(failed)} failed\n{output}"
    skipped = [outcome.get("message", "") for _, outcome in cases
               if outcome is not None and outcome.tag == "skipped"]
    if skipped:
        pytest.skip(f"{module}: {len(skipped)} of {len(cases)} skipped: "
                    + "; ".join(sorted(set(skipped))))
