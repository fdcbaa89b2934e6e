"""One answer from the hotkey to the notification with each of the other AIs: the Codex and
Antigravity tools (fake_ai on a PATH of its own) and a local Ollama server (a fake on
127.0.0.1:11434). The Claude Code road is test_answer.py's."""
import base64
import http.server
import json
import threading
from pathlib import Path

import pytest

import desk
from test_answer import (activate, fake_records, frame_size, png_size,  # noqa: F401
                         press_answer_hotkey, quiz, started)

NO_AI = "No AI connected yet. Open Settings to set one up."
CODEX_ANSWER = json.dumps({"type": "item.completed", "item": {"type": "agent_message", "text": "C) Saturn"}})


def fake_tool(home, tool, rules):
    # Only the system's folders after it: no real tool is found.
    return desk.fake_tool(home, tool, rules, path_after="/usr/bin:/bin")


class FakeOllama(http.server.ThreadingHTTPServer):
    """The local model server: one vision model that answers "C) Saturn"; requests recorded."""

    def __init__(self):
        self.requests = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def reply(self, body):
                data = json.dumps(body).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def do_GET(self):
                server.requests.append((self.path, None))
                if self.path == "/api/version":
                    self.reply({"version": "0.12.3"})
                elif self.path == "/api/tags":
                    self.reply({"models": [{"name": "moondream:latest", "size": 1738451197}]})
                else:
                    self.send_error(404)

            def do_POST(self):
                body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
                server.requests.append((self.path, body))
                if self.path == "/api/show":
                    self.reply({"capabilities": ["completion", "vision"]})
                elif self.path == "/api/generate":
                    self.reply({"model": body["model"], "response": "C) Saturn", "done": True})
                else:
                    self.send_error(404)

        server = self
        super().__init__(("127.0.0.1", 11434), Handler)
        threading.Thread(target=self.serve_forever, daemon=True).start()


@pytest.fixture
def ollama():
    try:
        server = FakeOllama()
    except OSError as error:
        pytest.fail(f"port 11434 is taken: {error}")
    yield server
    server.shutdown()
    server.server_close()


def start_with(home, started, env, settings):
    home.roaming.mkdir(parents=True)
    (home.roaming / "settings.json").write_text(json.dumps(
        {"setupDone": True, "answerMode": "letter-only", "startAtLogin": False, **settings}))
    proc = started(home, "--startup", **env)
    assert desk.wait_for(lambda: (home.roaming / "instance.lock").exists() or proc.poll() is not None, timeout=30)
    assert proc.poll() is None, proc.stderr.read().decode(errors="replace")


def test_chatgpt_answers_with_the_picture_as_a_file(home, notifications, started, quiz):
    env, log = fake_tool(home, "codex", [
        {"when": {"prefix": ["login", "status"]}, "steps": [{"stdout": "Logged in using ChatGPT\n"}]},
        {"when": {"prefix": ["exec"]}, "steps": [{"arg_file": {"after": "-i"}}, {"stdin": "all"},
                                                 {"stdout": CODEX_ANSWER + "\n"}]},
    ])
    start_with(home, started, env, {"model": "chatgpt"})
    activate(quiz)
    assert press_answer_hotkey(notifications, retry_while=NO_AI)["body"] == "C"

    picture = fake_records(log, "arg_file")[-1]
    assert picture["exists"] and picture["mode"] == "600"
    assert png_size(bytes.fromhex(picture["hex"])) == frame_size(quiz)
    assert not Path(picture["path"]).exists(), "the picture is removed after the run"


def test_gemini_answers_with_the_picture_named_in_its_prompt(home, notifications, started, quiz):
    env, log = fake_tool(home, "agy", [
        {"when": {"prefix": ["models"]}, "steps": [{"stdout": "gemini-2.5-pro\tGemini 2.5 Pro\n"}]},
        {"when": {"prefix": ["--version"]}, "steps": [{"stdout": "agy 1.4.2\n"}]},
        {"when": {"prefix": ["--input-format"]}, "steps": [{"stdin": "all"}, {"agy_answer": {"response": "C) Saturn"}}]},
    ])
    start_with(home, started, env, {"model": "gemini"})
    activate(quiz)
    assert press_answer_hotkey(notifications, retry_while=NO_AI)["body"] == "C"

    run = [r for r in fake_records(log, "start") if "--input-format" in r["argv"]][-1]
    assert run["argv"][-3:] == ["--model", "gemini-2.5-pro", "--print="]
    assert "--sandbox" in run["argv"]
    picture = fake_records(log, "picture")[-1]
    assert picture["png"] and picture["path"].endswith(".png")
    assert not Path(picture["path"]).exists(), "the picture is removed after the run"


def test_ollama_answers_with_the_chosen_local_model(home, notifications, started, quiz, ollama):
    env = {"PATH": "/usr/bin:/bin", "NO_AT_BRIDGE": 1}
    start_with(home, started, env, {"model": "ollama",
                                    "variants": {"ollama": {"slug": "moondream:latest",
                                                            "label": "Ollama · Moondream"}}})
    activate(quiz)
    assert press_answer_hotkey(notifications, retry_while=NO_AI)["body"] == "C"

    generate = [body for path, body in ollama.requests if path == "/api/generate"][-1]
    assert generate["model"] == "moondream:latest"
    assert generate["stream"] is False and generate["options"] == {"temperature": 0}
    assert png_size(base64.b64decode(generate["images"][0])) == frame_size(quiz)
