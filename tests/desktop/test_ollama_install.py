"""The local model server installed and used by the real program: qvn_ollama_test (the program
with the test hooks, its Ollama download pinned at build time to an archive whose bin/ollama is
fake_ai) installs it through the local-model commands from a loopback download host, starts it
(fake_ai plays `ollama serve` on 127.0.0.1:11434), and the next question is answered by the local
model while nothing but loopback can be reached. Nothing is left running afterwards."""
import json
import os
import signal
import socket
from pathlib import Path

import pytest

import desk
from test_account import Hooks
from test_answer import activate, press_answer_hotkey, quiz  # noqa: F401 (fixture)

BINARY = os.environ.get("QVN_OLLAMA_BINARY")
ARCHIVE = os.environ.get("QVN_OLLAMA_ARCHIVE")
DOWNLOAD_PORT = int(os.environ.get("QVN_OLLAMA_DOWNLOAD_PORT", "53691"))
NO_AI = "No AI connected yet. Open Settings to set one up."
# Every address but loopback goes to a proxy nobody runs: the program has no network.
NO_NETWORK = {name: "http://127.0.0.1:9" for name in
              ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY")}
NO_NETWORK.update(no_proxy="127.0.0.1,localhost", NO_PROXY="127.0.0.1,localhost")

pytestmark = pytest.mark.skipif(not BINARY or not ARCHIVE, reason="qvn_ollama_test was not built")


def port_free(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) != 0


def fake_records(log, event):
    return [r for r in desk.json_lines(log) if r.get("event") == event]


def process_alive(pid):
    try:
        state = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
    except (FileNotFoundError, IndexError):
        return False
    return state != "Z"


@pytest.fixture
def host():
    assert port_free(11434), "port 11434 is taken"
    try:
        server = desk.FileHost(DOWNLOAD_PORT)  # the vendor's download host, at its pinned address
    except OSError as error:
        pytest.fail(f"port {DOWNLOAD_PORT} is taken: {error}")
    server.files["/ollama-linux-amd64.tgz"] = Path(ARCHIVE).read_bytes()
    yield server
    server.stop()


@pytest.fixture
def program(home):
    """Starts qvn_ollama_test; at the end ends it and every server it started."""
    procs = []
    log = home.root / "fake_ai.log"

    def start(hooks, **env):
        return desk.start_and_wait(procs, BINARY, home, "--startup", **hooks.env(), **env)

    yield start, log
    for proc in procs:
        desk.stop(proc)
    # The server was started detached (it outlives the program by design): the test ends it.
    servers = [r["pid"] for r in fake_records(log, "start") if r.get("tool") == "ollama"]
    for pid in servers:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    assert desk.wait_for(lambda: not any(process_alive(pid) for pid in servers), timeout=10), "a server was left"
    assert desk.wait_for(lambda: port_free(11434), timeout=10)


def test_ollama_installs_starts_and_answers_with_no_network(home, notifications, host, program, quiz):
    start, log = program
    home.roaming.mkdir(parents=True)
    (home.roaming / "settings.json").write_text(json.dumps(
        {"setupDone": True, "answerMode": "letter-only", "startAtLogin": False}))
    scenario = home.root / "scenario.json"
    scenario.write_text(json.dumps({"tools": {"ollama": {"rules": [{"when": {"args": ["serve"]}, "steps": [{"serve": {
        "port": 11434, "version": "0.12.3", "max_ms": 240000,
        "tags": {"models": [{"name": "moondream:latest", "size": 1738451197}]},
        "show": {"capabilities": ["completion", "vision"]},
        "generate": {"model": "moondream:latest", "response": "C) Saturn", "done": True}}}]}]}}}))
    hooks = Hooks(home.root / "hooks")
    start(hooks, PATH="/usr/bin:/bin", NO_AT_BRIDGE=1, QVN_FAKE_AI_SCENARIO=scenario, QVN_FAKE_AI_LOG=log,
          **NO_NETWORK)

    # Not installed: the start-up scan finds no server and no program.
    assert hooks.wait_event("qvn://ollama", lambda page: page["status"] == "missing") is not None
    assert hooks.command("ollama_panel")["canInstall"] is True

    assert hooks.command("install_ollama") is None
    # Generous: on a loaded machine the program itself gives a starting server 45 s.
    running = hooks.wait_event("qvn://ollama", lambda page: page["status"] == "running" and page["job"] is None,
                               timeout=150)
    assert running is not None, (json.dumps([e["payload"] for e in hooks.events("qvn://ollama")[-3:]]),
                                 fake_records(log, "serve_failed"))
    page = running["payload"]
    assert page["trouble"] is None and page["version"] == "0.12.3"
    assert [(m["name"], m["vision"]) for m in page["models"]] == [("moondream:latest", True)]
    phases = [e["payload"]["job"]["phase"] for e in hooks.events("qvn://ollama") if e["payload"]["job"]]
    assert phases[-2:] == ["Installing\u2026", "Starting\u2026"], phases

    # The pinned archive came from the host once, was unpacked where the program looks for the
    # server, and is gone from the stage folder; the installed copy is the one that serves.
    assert host.requests == ["/ollama-linux-amd64.tgz"]
    server = home.local / "ollama" / "bin" / "ollama"
    assert server.read_bytes() == Path(os.environ["QVN_FAKE_AI"]).read_bytes()
    assert not (home.local / "stage" / "ollama-linux-amd64.tgz").exists()
    starts = [r for r in fake_records(log, "start") if r.get("tool") == "ollama"]
    assert [r["argv"] for r in starts] == [[str(server), "serve"]]

    # The model, then Ollama, are chosen on the page (Ollama answers only with a chosen model).
    hooks.command("select_variant", {"id": "ollama", "slug": "moondream:latest"})
    assert hooks.command("ollama_panel")["models"][0]["selected"] is True
    cards = hooks.command("select_provider", {"id": "ollama"})
    assert next(c for c in cards if c["id"] == "ollama")["selected"] is True

    activate(quiz)
    note = press_answer_hotkey(notifications, retry_while=NO_AI)
    assert note["body"] == "C"
    generate = [r for r in fake_records(log, "request") if r["path"] == "/api/generate"]
    assert len(generate) == 1
    body = json.loads(generate[0]["body"])
    assert body["model"] == "moondream:latest" and body["images"]
