"""Access to the name-binding layer through the hidden test hook."""
import json

import _quorvel as q
import pytest

hook = getattr(q, "_test_hook", None)
needs_hook = pytest.mark.skipif(hook is None, reason="module built without QUORVEL_TEST_HOOKS")


def probe(operation: str, **request):
    answer = json.loads(hook("binding:" + operation, json.dumps(request)))
    assert "error" not in answer, answer
    return answer
