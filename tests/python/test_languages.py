"""get_language_for_file: the language of a path by its file name and
extension, never by the file's content or existence."""
import pytest

import _quorvel as q


@pytest.mark.parametrize("path, language", [
    ("src/app.py", "python"),
    ("src/App.PY", "python"),
    ("lib/x.cs", "csharp"),
    ("lib/x.m", "objectivec"),
    ("infra/main.tf", "terraform"),
    ("src/App.VUE", "vue"),
    ("Makefile", "makefile"),
    ("BUILD", "bazel"),
    (".env.local", "dotenv"),
    ("prod.env", "dotenv"),
    ("Dockerfile.dev", "dockerfile"),
    ("Dockerfile.txt", "text"),
    ("CMakeLists.txt", "cmake"),
    ("docs/README.md", "markdown"),
    ("/abs/path/to/go.mod", "gomod"),
    ("src/\u00c4pfel.RS", "rust"),
])
def test_known_languages(path, language):
    assert q.get_language_for_file(path) == language


@pytest.mark.parametrize("path", ["build", "notes.unknownext", "bin/deploy", "", "/", "a/..", "name."])
def test_unknown_is_none(path):
    assert q.get_language_for_file(path) is None


def test_content_plays_no_part(tmp_path):
    script = tmp_path / "deploy"
    script.write_text("#!/usr/bin/env python3\nprint(1)\n")
    assert q.get_language_for_file(str(script)) is None
    assert q.get_language_for_file(str(tmp_path / "missing.py")) == "python"


def test_argument_must_be_text():
    with pytest.raises(TypeError):
        q.get_language_for_file(None)
    with pytest.raises(TypeError):
        q.get_language_for_file()
