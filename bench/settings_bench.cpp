// settings.json: time per save (read the state, serialise, write whole with fsync and rename) and
// the parts of it, for comparing later changes. Run: build/bench/qvn_bench --benchmark_filter=Settings
#include <benchmark/benchmark.h>

#include "app.h"
#include "platform/files.h"
#include "support/test_app.h"

namespace {

// A settings record as a long-time user would have it: every key set, a few models and nudges.
void fill_typical_state(qvn::App& app) {
    auto& s = app.state;
    s.store_answer_mode(qvn::AnswerMode::Detailed);
    s.store_preferred_ai("claude");
    s.store_variants({{"claude", {"sonnet", "Sonnet 4"}}, {"chatgpt", {"gpt-5", "GPT-5"}},
                      {"gemini", {"gemini-2.5-pro", "Gemini 2.5 Pro"}}, {"ollama", {"llava:7b", "LLaVA 7B"}}});
    s.store_setup_done(true);
    s.store_answers_delivered(1234);
    s.store_first_run_at(1'700'000'000);
    s.store_pitched_times({{"first_answer", 1'700'000'100}});
    app.updates.set_update_checked_at(1'750'000'000);
}

void BM_SettingsSave(benchmark::State& state) {
    qvn::testing::TestApp t;
    fill_typical_state(*t.app);
    for (auto _ : state) {
        t.app->state.count_answer_delivered();
        benchmark::DoNotOptimize(qvn::save_settings(t.app));
    }
}
BENCHMARK(BM_SettingsSave)->Unit(benchmark::kMicrosecond)->Repetitions(9)->DisplayAggregatesOnly(true);

// The same record as it stands in the file.
qvn::Settings typical_settings() {
    qvn::testing::TestApp t;
    fill_typical_state(*t.app);
    qvn::save_settings(t.app);
    return *qvn::parse_settings(*qvn::read_file_bytes(*qvn::settings_path(t.app)));
}

void BM_SettingsText(benchmark::State& state) {
    const auto settings = typical_settings();
    for (auto _ : state) benchmark::DoNotOptimize(qvn::settings_text(settings));
}
BENCHMARK(BM_SettingsText)->Unit(benchmark::kMicrosecond)->Repetitions(9)->DisplayAggregatesOnly(true);

void BM_SettingsParse(benchmark::State& state) {
    const std::string text = qvn::settings_text(typical_settings());
    for (auto _ : state) benchmark::DoNotOptimize(qvn::parse_settings(text));
}
BENCHMARK(BM_SettingsParse)->Unit(benchmark::kMicrosecond)->Repetitions(9)->DisplayAggregatesOnly(true);

} // namespace
