"""The interpreter the set-up scripts install into and test with
(scripts/lib/python.sh): python3 from PATH, unless it is externally managed
(a marker file in its standard library, as Debian's own python3 has), and
then the virtual environment .venv of the checkout. A virtual environment
is never externally managed, whatever interpreter it was made from."""
import os
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

SOURCE_DIR = Path(__file__).resolve().parents[2]


def _interpreter_layout(where: Path, managed: bool) -> Path:
    """A copy of this interpreter in a prefix of its own, its standard
    library linked entry by entry, with the marker of an externally managed
    interpreter when `managed`. Its bin directory."""
    version = f"python{sys.version_info.major}.{sys.version_info.minor}"
    stdlib = Path(sysconfig.get_path("stdlib"))
    (where / "bin").mkdir(parents=True)
    (where / "lib" / version).mkdir(parents=True)
    for entry in stdlib.iterdir():
        if entry.name != "EXTERNALLY-MANAGED":
            (where / "lib" / version / entry.name).symlink_to(entry)
    if managed:
        (where / "lib" / version / "EXTERNALLY-MANAGED").write_text("[externally-managed]\nError=use a venv\n")
    # A shared libpython may be found relative to the executable.
    libdir = sysconfig.get_config_var("LIBDIR")
    if libdir and Path(libdir).is_dir():
        for lib in Path(libdir).glob("libpython*.so*"):
            (where / "lib" / lib.name).symlink_to(lib)
    shutil.copy2(os.path.realpath(getattr(sys, "_base_executable", sys.executable)), where / "bin" / version)
    (where / "bin" / "python3").symlink_to(version)
    return where / "bin"


def _managed_base(tmp_path):
    return _interpreter_layout(tmp_path / "base", managed=True), True


def _venv_of_a_managed_base(tmp_path):
    bin_dir = _interpreter_layout(tmp_path / "base", managed=True)
    subprocess.run([str(bin_dir / "python3"), "-m", "venv", "--without-pip", str(tmp_path / "env")], check=True,
                   timeout=120)
    return tmp_path / "env" / "bin", False


def _unmanaged_base(tmp_path):
    return _interpreter_layout(tmp_path / "base", managed=False), False


@pytest.mark.parametrize("python3", [_managed_base, _venv_of_a_managed_base, _unmanaged_base])
def test_the_checkouts_environment_is_made_only_for_an_externally_managed_python3(tmp_path, python3):
    bin_dir, uses_venv = python3(tmp_path)
    checkout = tmp_path / "checkout"
    checkout.mkdir()
    env = {**os.environ, "PATH": f"{bin_dir}:{os.environ['PATH']}"}
    env.pop("VIRTUAL_ENV", None)
    done = subprocess.run(["bash", "-c", 'source "$1" && printf "%s\\n%s" "$venv" "$python"', "-",
                           str(SOURCE_DIR / "scripts" / "lib" / "python.sh")],
                          cwd=checkout, env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    # The layout is what the row says it is.
    probe = subprocess.run([str(bin_dir / "python3"), "-c", "import sys; print(sys.prefix != sys.base_prefix)"],
                           env=env, capture_output=True, text=True, timeout=120)
    assert probe.stdout.strip() == str(python3 is _venv_of_a_managed_base), probe.stderr
    venv, python = done.stdout.split("\n")
    if uses_venv:
        assert (venv, python) == (str(checkout / ".venv"), str(checkout / ".venv" / "bin" / "python3"))
    else:
        assert (venv, python) == ("", "python3")
