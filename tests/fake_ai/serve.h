#pragma once
// The "serve" step of fake_ai: plays `ollama serve`, a small HTTP server on 127.0.0.1.
#include <functional>

#include <nlohmann/json.hpp>

// Serves until "max_ms" has passed, then returns the exit code (1 when the port cannot be had).
//   {"serve": {"port": N,                  required
//              "version": "0.12.3",        /api/version answers {"version": ..}
//              "tags": {..}, "show": {..}, "generate": {..},   bodies of those paths (defaults:
//                                          no models, {}, {"response":"A"})
//              "max_ms": 60000}}           then it ends by itself, so no test leaves it behind
// Each request is logged as {"event": "request", "method", "path", "body"}; the start of
// listening as {"event": "serving", "port"}.
int serve_ollama(const nlohmann::json& spec, const std::function<void(nlohmann::json)>& log);
