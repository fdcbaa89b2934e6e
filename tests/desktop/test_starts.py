import desk


def test_program_starts_on_the_private_display_and_stops_on_sigterm():
    home = desk.UserHome()
    try:
        proc = desk.start_qvn(home)
        # Running once it holds the instance lock; a stop signal before then would find no handler.
        lock = home.roaming / "instance.lock"
        desk.wait_for(lambda: lock.exists() or proc.poll() is not None, timeout=30.0)
        assert proc.poll() is None, proc.stderr.read().decode(errors="replace")
        assert desk.stop(proc) == 0
    finally:
        home.cleanup()
