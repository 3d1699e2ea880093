"""Tests that need a peer (OpenCV's cascades, cv2) skip without it, unless
QUORVANE_REQUIRE_PEERS is set to anything but 0, as scripts/test does: there every peer has
just been installed, and a missing one means the check never ran."""

import importlib
import os

import pytest


def skip_without_peer(what):
    if os.environ.get("QUORVANE_REQUIRE_PEERS", "") not in ("", "0"):
        pytest.fail(f"{what} is missing and QUORVANE_REQUIRE_PEERS is set")
    pytest.skip(f"{what} is missing")


def import_peer(name, package):
    try:
        return importlib.import_module(name)
    except ImportError:
        skip_without_peer(f"{name} ({package})")
