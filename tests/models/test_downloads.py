"""A model that cannot be downloaded skips its tests, saying why; it never
passes them, and it is not asked for again in the run."""
import importlib

import pytest
from huggingface_hub.errors import GatedRepoError, LocalEntryNotFoundError, RepositoryNotFoundError

import tier


def _http_response(status):
    for module in ("httpx2", "httpx"):
        try:
            httpx = importlib.import_module(module)
        except ImportError:
            continue
        return httpx.Response(status, request=httpx.Request("GET", "https://hub.invalid/org/model"))
    pytest.skip("no httpx2 or httpx to make a response with")


def _transport_error():
    error = next(e for e in tier.DOWNLOAD_ERRORS if e is not OSError)
    return error("connection refused")


CASES = {
    "404": lambda: RepositoryNotFoundError("404 Client Error: Repository Not Found",
                                           response=_http_response(404)),
    "403": lambda: GatedRepoError("403 Client Error: access to this model is restricted",
                                  response=_http_response(403)),
    "no network, nothing cached": lambda: LocalEntryNotFoundError(
        "An error happened while trying to locate the file on the Hub"),
    "transformers' wrapping": lambda: OSError(
        "org/model is not a local folder and is not a valid model identifier"),
    "transport": _transport_error,
}


@pytest.mark.parametrize("case", CASES)
def test_a_model_that_cannot_be_downloaded_skips_with_the_reason(case):
    error, calls = CASES[case](), []

    def load(name):
        calls.append(name)
        raise error

    for _ in range(2):
        with pytest.raises(pytest.skip.Exception) as skipped:
            tier.from_hub(load, f"org/unserved-{case}")
        reason = str(skipped.value)
        assert f"org/unserved-{case} cannot be downloaded: {type(error).__name__}" in reason
    assert calls == [f"org/unserved-{case}"]


def test_other_failures_of_a_load_are_not_skips():
    def load(name):
        raise ValueError("the weights do not fit the configuration")

    with pytest.raises(ValueError, match="do not fit"):
        tier.from_hub(load, "org/broken")
