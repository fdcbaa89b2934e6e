"""Fixtures shared by the desktop tests: a throwaway user home and the fake D-Bus peers."""
import pytest

import desk
import probe


@pytest.fixture
def home():
    h = desk.UserHome()
    yield h
    h.cleanup()


@pytest.fixture
def watcher():
    fake = probe.BusFake("watcher")
    yield fake
    fake.stop()


@pytest.fixture
def notifications():
    fake = probe.BusFake("notifications")
    yield fake
    fake.stop()
