# The Python that scripts/install installs into and scripts/test runs the
# tests with: python3 from PATH; or, when that one is externally managed
# (Debian's own python3 refuses pip installs outside a virtual environment),
# the virtual environment .venv in the checkout, which scripts/install makes.
# Sourced from the checkout's top directory.

# Whether python3 is an interpreter that pip may not install into: a marker
# file in its standard library, and not inside a virtual environment.
python3_externally_managed() {
  python3 -c '
import os, sys, sysconfig
marker = os.path.join(sysconfig.get_path("stdlib"), "EXTERNALLY-MANAGED")
sys.exit(0 if sys.prefix == sys.base_prefix and os.path.exists(marker) else 1)'
}

if python3_externally_managed; then
  venv="$PWD/.venv"
  python="$venv/bin/python3"
else
  venv=
  python=python3
fi
