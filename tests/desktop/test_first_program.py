"""The program as the first GTK program of a fresh desktop session, as it is when started at login.
This file holds one test so that its session has run nothing else."""
import subprocess

import desk


def test_first_program_of_the_session_maps_no_gl_driver():
    # The first GTK program of a session has GDK probe GLX as it opens the display, which maps the
    # whole GL driver (here Mesa's software renderer and LLVM). Pages are drawn without GL
    # compositing, so the program has no use for it.
    home = desk.UserHome()
    try:
        desk.write_settings(home, setupDone=True, startAtLogin=False)
        proc = desk.start_qvn(home, "--startup")
        assert desk.wait_for(lambda: subprocess.run(["pgrep", "-f", "-P", str(proc.pid), "WebKitWebProcess"],
                                                    capture_output=True).returncode == 0, timeout=30)
        assert desk.gl_drivers_mapped(proc.pid) == []
        assert desk.stop(proc) == 0
    finally:
        home.cleanup()
