import desk


def test_program_starts_on_the_private_display_and_stops_on_sigterm():
    home = desk.UserHome()
    try:
        proc = desk.start_qvn(home)
        desk.wait_for(lambda: proc.poll() is not None, timeout=1.0)
        assert proc.poll() is None, proc.stderr.read().decode(errors="replace")
        assert desk.stop(proc) == 0
    finally:
        home.cleanup()
