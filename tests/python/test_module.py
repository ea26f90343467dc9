"""The module surface: names, constants, exceptions, classes, the argument
framework, CancelToken and count_tokens."""
import importlib.util
import inspect
import math
import os
import subprocess
import sys
import threading

import pytest

import _quorvel as q

EXPECTED_ALL = [
    "build_diff_context", "build_locate", "build_impact", "hook_respond", "compute_scored_state",
    "select_with_params", "PyScoredState", "CancelToken", "get_raw_diff_text", "resolve_diff_range",
    "get_language_for_file", "count_tokens", "is_secret_path", "sanitize_text", "withheld_paths",
    "build_project_graph", "hotspots", "coupling_metrics", "quotient_graph", "to_mermaid",
    "graph_to_json_string", "graph_to_graphml_string", "graph_summary", "PyProjectGraph",
    "PyQuotientGraph", "PyModuleMetrics", "DEFAULT_TAU", "DEFAULT_ALPHA",
    "DEFAULT_CORE_BUDGET_FRACTION", "DEFAULT_SCORING", "DEFAULT_TIMEOUT", "SCORING_MODES",
    "GitError", "ComputeTimeoutError",
]

SIGNATURES = {
    "build_diff_context": "(root_dir, diff_range, budget_tokens=None, alpha=..., tau=None, no_content=False, "
                          "full=False, scoring_mode=..., timeout=..., paths=...)",
    "build_locate": "(root_dir, diff_range, budget_tokens=None, alpha=..., tau=None, scoring_mode=..., "
                    "timeout=..., paths=...)",
    "build_impact": "(root_dir, diff_range, alpha=..., scoring_mode=..., timeout=..., paths=..., "
                    "markdown=False, symbol=None, budget=None)",
    "hook_respond": "(event, stdin_json, gate=False)",
    "compute_scored_state": "(root_dir, diff_range, alpha=..., scoring_mode=..., timeout=...)",
    "select_with_params": "(state, budget_tokens=None, tau=None, no_content=False)",
    "get_raw_diff_text": "(root_dir, diff_range, timeout=..., paths=...)",
    "resolve_diff_range": "(root_dir, diff_range)",
    "get_language_for_file": "(path)",
    "count_tokens": "(text)",
    "is_secret_path": "(path)",
    "sanitize_text": "(text)",
    "withheld_paths": "(root_dir, rel_paths)",
    "build_project_graph": "(root_dir)",
    "hotspots": "(pg, top=10, edge_types=None)",
    "coupling_metrics": '(pg, level="directory", edge_types=None)',
    "quotient_graph": '(pg, level="directory")',
    "to_mermaid": "(qg, top_n=50)",
    "graph_to_json_string": '(pg, level="fragment")',
    "graph_to_graphml_string": '(pg, level="fragment")',
    "graph_summary": '(pg, top_n=10, level="fragment")',
}

NATIVE_CLASSES = ["PyScoredState", "PyProjectGraph", "PyQuotientGraph", "PyModuleMetrics"]
ALL_CLASSES = NATIVE_CLASSES + ["CancelToken"]


# ---- Module initialisation ----

def test_all_lists_every_name_in_order():
    assert q.__all__ == EXPECTED_ALL
    for name in EXPECTED_ALL:
        assert hasattr(q, name), name


@pytest.mark.parametrize("name, kind, value", [
    ("DEFAULT_TAU", float, 0.05),
    ("DEFAULT_ALPHA", float, 0.6),
    ("DEFAULT_CORE_BUDGET_FRACTION", float, 0.4),
    ("DEFAULT_SCORING", str, "ego"),
    ("DEFAULT_TIMEOUT", int, 300),
    ("SCORING_MODES", list, ["ppr", "ego", "bm25", "rrf", "pit"]),
])
def test_constants(name, kind, value):
    got = getattr(q, name)
    assert type(got) is kind
    assert got == value


def test_exception_types():
    assert issubclass(q.GitError, Exception)
    assert not issubclass(q.GitError, (OSError, RuntimeError))
    assert issubclass(q.ComputeTimeoutError, TimeoutError)
    for exc, name in [(q.GitError, "GitError"), (q.ComputeTimeoutError, "ComputeTimeoutError")]:
        assert exc.__module__ == "_quorvel"
        assert exc.__name__ == exc.__qualname__ == name
        assert exc.__doc__ is None


@pytest.mark.parametrize("name", ALL_CLASSES)
def test_class_shape(name):
    cls = getattr(q, name)
    assert cls.__module__ == "builtins"
    assert cls.__name__ == cls.__qualname__ == name
    assert cls.__bases__ == (object,)
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


@pytest.mark.parametrize("name", NATIVE_CLASSES)
def test_native_classes_cannot_be_made_by_the_host(name):
    cls = getattr(q, name)
    assert cls.__doc__ is None
    with pytest.raises(TypeError):
        cls()


def test_cancel_token_docstring_and_slots():
    assert q.CancelToken.__text_signature__ == "()"
    assert q.CancelToken.__doc__ == (
        "A withdrawable request: `scope(fn)` runs `fn` so that every pipeline it\n"
        "starts on this thread stops at its next poll, and every git child it is\n"
        "waiting on is killed, once `cancel()` is called from any thread. The MCP\n"
        "server cancels on its own deadline and on the client's cancellation, so a\n"
        "worker it abandons does not run on to completion.")
    assert q.CancelToken.scope.__text_signature__ == "($self, work)"
    token = q.CancelToken()
    with pytest.raises(AttributeError):
        token.extra = 1  # no instance dictionary
    with pytest.raises(TypeError):
        __import__("weakref").ref(token)


@pytest.mark.parametrize("name, signature", SIGNATURES.items())
def test_function_signatures(name, signature):
    fn = getattr(q, name)
    assert fn.__module__ == "_quorvel"
    assert fn.__name__ == name
    assert fn.__text_signature__ == signature
    inspect.signature(fn)  # the host can read it


def test_docstring_bodies():
    assert q.count_tokens.__doc__ is None
    assert q.get_raw_diff_text.__doc__.startswith("The disclosable patch, and what the sanitizer replaced")
    assert q.resolve_diff_range.__doc__.endswith("instead of restating the duration grammar on its own.")
    assert q.sanitize_text.__doc__ == ("The artifact sanitizer for the surfaces Python reads itself (tree mode,\n"
                                       "the MCP fetch and glob tools): the clean text, how many credential\n"
                                       "shapes were replaced, and which.")


def test_second_module_object_shares_types():
    again = importlib.util.module_from_spec(q.__spec__)
    q.__spec__.loader.exec_module(again)
    assert again.__all__ == EXPECTED_ALL
    for name in ALL_CLASSES + ["GitError", "ComputeTimeoutError"]:
        assert getattr(again, name) is getattr(q, name)
    assert again.SCORING_MODES is not q.SCORING_MODES
    assert again.count_tokens("hello") == q.count_tokens("hello")


# ---- Argument parsing and conversion ----

def _repo_args():
    return ("/nonexistent", "HEAD~1..HEAD")


@pytest.mark.parametrize("call, exc, message", [
    (lambda: q.build_diff_context("/r"), TypeError,
     "build_diff_context() missing 1 required positional argument: 'diff_range'"),
    (lambda: q.build_diff_context(), TypeError,
     "build_diff_context() missing 2 required positional arguments: 'root_dir' and 'diff_range'"),
    (lambda: q.build_diff_context(diff_range="x"), TypeError,
     "build_diff_context() missing 1 required positional argument: 'root_dir'"),
    (lambda: q.build_diff_context(*range(11)), TypeError,
     "build_diff_context() takes from 2 to 10 positional arguments but 11 were given"),
    (lambda: q.count_tokens("a", "b"), TypeError,
     "count_tokens() takes 1 positional arguments but 2 were given"),
    (lambda: q.count_tokens(text="a", txt="b"), TypeError,
     "count_tokens() got an unexpected keyword argument 'txt'"),
    (lambda: q.count_tokens("a", text="b"), TypeError,
     "count_tokens() got multiple values for argument 'text'"),
    (lambda: q.CancelToken(1), TypeError,
     "CancelToken.__new__() takes 0 positional arguments but 1 was given"),
    (lambda: q.CancelToken(x=1), TypeError,
     "CancelToken.__new__() got an unexpected keyword argument 'x'"),
    (lambda: q.CancelToken().scope(), TypeError,
     "CancelToken.scope() missing 1 required positional argument: 'work'"),
    (lambda: q.count_tokens(5), TypeError, "'int' object is not an instance of 'str'"),
    (lambda: q.build_diff_context(*_repo_args(), budget_tokens=-1), OverflowError,
     "out of range integral type conversion attempted"),
    (lambda: q.build_diff_context(*_repo_args(), budget_tokens=2**32), OverflowError,
     "out of range integral type conversion attempted"),
    (lambda: q.withheld_paths("/r", "a/b"), TypeError,
     "a str is not accepted where a sequence of str is expected"),
    (lambda: q.withheld_paths("/r", 5), TypeError, "'int' object is not an instance of 'Sequence'"),
    (lambda: q.withheld_paths("/r", ["a", 1]), TypeError, "'int' object is not an instance of 'str'"),
    (lambda: q.select_with_params(object()), TypeError,
     "'object' object is not an instance of 'PyScoredState'"),
    (lambda: q.to_mermaid(q.CancelToken()), TypeError,
     "'CancelToken' object is not an instance of 'PyQuotientGraph'"),
    (lambda: q.build_diff_context(*_repo_args(), no_content=1), TypeError,
     "'int' object is not an instance of 'bool'"),
])
def test_argument_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert type(info.value) is exc
    assert str(info.value) == message


@pytest.mark.parametrize("call, exc, parameter", [
    (lambda: q.build_diff_context(*_repo_args(), budget_tokens=-1), OverflowError, "budget_tokens"),
    (lambda: q.build_diff_context(*_repo_args(), timeout=-1), OverflowError, "timeout"),
    (lambda: q.build_diff_context(*_repo_args(), timeout=2**64), OverflowError, "timeout"),
    (lambda: q.build_diff_context(*_repo_args(), budget_tokens=2**70), OverflowError, "budget_tokens"),
    (lambda: q.build_diff_context(*_repo_args(), budget_tokens=1.5), TypeError, "budget_tokens"),
    (lambda: q.build_diff_context(*_repo_args(), paths=None), TypeError, "paths"),
    (lambda: q.build_diff_context(*_repo_args(), paths="src"), TypeError, "paths"),
    (lambda: q.build_locate(*_repo_args(), alpha=None), TypeError, "alpha"),
    (lambda: q.build_locate(*_repo_args(), alpha="0.5"), TypeError, "alpha"),
    (lambda: q.build_impact(*_repo_args(), paths=None), TypeError, "paths"),
    (lambda: q.build_impact(*_repo_args(), markdown=None), TypeError, "markdown"),
    (lambda: q.build_impact(*_repo_args(), budget=2**64), OverflowError, "budget"),
    (lambda: q.get_raw_diff_text(*_repo_args(), paths=None), TypeError, "paths"),
    (lambda: q.hook_respond("pre", "{}", gate=0), TypeError, "gate"),
    (lambda: q.hotspots(None), TypeError, "pg"),
    (lambda: q.count_tokens("\ud800"), UnicodeEncodeError, "text"),
    (lambda: q.withheld_paths(None, []), TypeError, "root_dir"),
    (lambda: q.withheld_paths("/r", None), TypeError, "rel_paths"),
])
def test_argument_error_carries_parameter_note(call, exc, parameter):
    with pytest.raises(exc) as info:
        call()
    assert info.value.__notes__ == [f"while processing '{parameter}'"]


@pytest.mark.parametrize("kwargs", [
    {"budget_tokens": None, "tau": None},
    {"budget_tokens": 0},
    {"budget_tokens": 2**32 - 1},
    {"alpha": 0.5, "tau": 0.5, "timeout": 30},
    {"paths": ("a.py", "b.py")},
    {"paths": ["a.py", "a.py"]},
    {"no_content": True, "full": False},
    {"scoring_mode": "PPR"},
])
def test_accepted_arguments_reach_the_body(kwargs, git_repo):
    repo = git_repo({"a.py": "x = 1\n"})
    assert q.build_diff_context(repo.root, "", **kwargs)["schema"] == "quorvel.context.v1"


def test_numpy_bool_is_a_bool(git_repo):
    import numpy
    repo = git_repo({"a.py": "x = 1\n"})
    doc = q.build_diff_context(repo.root, "", no_content=numpy.bool_(True), full=numpy.bool_(False))
    assert doc["schema"] == "quorvel.context.v1"


@pytest.mark.parametrize("fn, args", [
    (q.build_diff_context, _repo_args()),
    (q.build_locate, _repo_args()),
    (q.build_impact, _repo_args()),
    (q.compute_scored_state, _repo_args()),
])
def test_unknown_scoring_mode_is_a_value_error(fn, args):
    with pytest.raises(ValueError) as info:
        fn(*args, scoring_mode="BoGuS")
    assert str(info.value) == "unknown scoring_mode 'bogus': expected one of ppr|ego|bm25|rrf|pit"


# ---- CancelToken ----

def test_cancel_token_states():
    token = q.CancelToken()
    assert token.cancelled is False
    assert token.cancel() is None
    assert token.cancelled is True
    assert token.cancel() is None
    assert token.cancelled is True
    with pytest.raises(AttributeError):
        token.cancelled = False


def test_scope_returns_and_raises_what_work_does():
    token = q.CancelToken()
    result = object()
    assert token.scope(lambda: result) is result
    assert token.scope(work=lambda: result) is result

    error = KeyError("mine")

    def fail():
        raise error

    with pytest.raises(KeyError) as info:
        token.scope(fail)
    assert info.value is error
    # The scope was left cleanly: the token is still usable.
    assert token.scope(lambda: 7) == 7


def test_scopes_nest_and_tokens_are_independent():
    outer, inner = q.CancelToken(), q.CancelToken()
    seen = []

    def inside():
        inner.cancel()
        seen.append((outer.cancelled, inner.cancelled))
        return inner.scope(lambda: "deep")

    assert outer.scope(lambda: inner.scope(inside)) == "deep"
    assert seen == [(False, True)]


def test_cancel_from_another_thread_during_scope():
    token = q.CancelToken()
    entered, release = threading.Event(), threading.Event()

    def work():
        entered.set()
        assert release.wait(10)
        return token.cancelled

    def canceller():
        assert entered.wait(10)
        token.cancel()
        release.set()

    thread = threading.Thread(target=canceller)
    thread.start()
    assert token.scope(work) is True
    thread.join()


# ---- count_tokens ----

def test_count_tokens():
    assert q.count_tokens("") == 0
    n = q.count_tokens("def add(a, b):\n    return a + b\n")
    assert type(n) is int and n > 0
    assert q.count_tokens(text="hello world") == q.count_tokens("hello world")


def _count_in_child(text, factor):
    env = {k: v for k, v in os.environ.items() if k != "QUORVEL_TOKEN_SAFETY_FACTOR"}
    if factor is not None:
        env["QUORVEL_TOKEN_SAFETY_FACTOR"] = factor
    code = f"import _quorvel; print(_quorvel.count_tokens({text!r}))"
    done = subprocess.run([sys.executable, "-c", code], env=env, check=True, capture_output=True, text=True)
    return int(done.stdout)


def test_count_tokens_applies_the_safety_factor():
    text = "one two three four five six seven"
    plain = _count_in_child(text, None)
    assert _count_in_child(text, "1.5") == math.ceil(plain * 1.5)


def test_count_tokens_from_many_threads():
    # A race test: a fault shows only when the calls overlap.
    texts = [f"line {i} of some text\n" * (i + 1) for i in range(8)]
    expected = [q.count_tokens(t) for t in texts]
    results = [None] * len(texts)

    def work(i):
        results[i] = q.count_tokens(texts[i])

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(texts))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == expected


# ---- Error mapping and the panic trap (test builds only) ----

hook = getattr(q, "_test_hook", None)
needs_hook = pytest.mark.skipif(hook is None, reason="module built without QUORVEL_TEST_HOOKS")


def test_the_installed_module_is_the_release_build(tmp_path):
    # What `pip install .` installs is what the build's install rule puts in
    # place: the module without the test entry point, while the suite runs
    # on a test build of its own.
    build = os.environ.get("QUORVEL_BUILD_DIR") or os.path.join(os.environ["QUORVEL_SOURCE_DIR"], "build")
    subprocess.run(["cmake", "--install", build, "--prefix", str(tmp_path)], check=True, capture_output=True)
    probe = "import _quorvel as q; print(q.__file__, hasattr(q, '_test_hook'), hasattr(q, 'get_raw_diff_text'))"
    done = subprocess.run([sys.executable, "-c", probe], cwd=tmp_path, capture_output=True, text=True,
                          env={**os.environ, "PYTHONPATH": str(tmp_path)}, check=True)
    where, has_hook, has_api = done.stdout.split()
    assert where.startswith(str(tmp_path)) and (has_hook, has_api) == ("False", "True")
    assert hook is not None, "the suite runs on the test build"


@needs_hook
@pytest.mark.parametrize("kind, message, exc, text", [
    ("git", "fatal: bad revision", q.GitError, "fatal: bad revision"),
    ("git_timeout", "", q.GitError, "timeout after 7s"),
    ("symbol_malformed", "bad query", ValueError, "bad query"),
    ("symbol_not_found", "no such symbol", LookupError, "no such symbol"),
    ("chain", "outer message", RuntimeError, "outer message"),
])
def test_error_mapping(kind, message, exc, text):
    with pytest.raises(exc) as info:
        hook(kind, message)
    assert type(info.value) is exc
    assert info.value.args == (text,)


@needs_hook
@pytest.mark.parametrize("kind, text", [
    ("panic", "boom"),
    ("panic_unlocked", "boom without the lock"),
    ("panic_unknown", None),
])
def test_panics_become_the_panic_exception(kind, text):
    with pytest.raises(BaseException) as info:
        hook(kind, text or "")
    panic = type(info.value)
    assert not issubclass(panic, Exception)
    assert panic.__name__ == "PanicException"
    if text:
        assert str(info.value) == text
    else:
        assert str(info.value)
    # The module still works after a panic, and the lock was taken back.
    assert q.count_tokens("still alive") > 0


@needs_hook
def test_reference_dropped_without_the_lock_is_released_later():
    probe = object()
    before = sys.getrefcount(probe)
    for _ in range(3):
        hook("drop_unlocked", probe)
    assert sys.getrefcount(probe) == before
