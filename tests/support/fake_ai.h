#pragma once
// The fake AI tool (tests/fake_ai) as tests use it: a scenario written to a file, links named
// like the real tools, the environment pairs that point a run at both, and the records it logged.
// See the top of tests/fake_ai/fake_ai.cpp for the scenario format.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace qvn::testing {

class FakeAi {
public:
    // The folder holds the scenario, the log and the links (its bin sub-folder).
    FakeAi(std::filesystem::path program, std::filesystem::path folder)
        : program_(std::move(program)), folder_(std::move(folder)) {
        std::filesystem::create_directories(bin());
    }

    const std::filesystem::path& program() const { return program_; }
    std::filesystem::path bin() const { return folder_ / "bin"; }
    std::filesystem::path scenario_path() const { return folder_ / "scenario.json"; }
    std::filesystem::path log_path() const { return folder_ / "fake_ai.log"; }

    void set_scenario(const nlohmann::json& scenario) const {
        std::ofstream(scenario_path(), std::ios::binary | std::ios::trunc) << scenario.dump();
    }

    // bin/<tool>, a link to the program, which then plays that tool.
    std::filesystem::path link(const std::string& tool) const {
        const auto path = bin() / tool;
        if (!std::filesystem::exists(std::filesystem::symlink_status(path)))
            std::filesystem::create_symlink(program_, path);
        return path;
    }

    // Environment pairs for a run of the fake: the scenario and the log.
    std::vector<std::pair<std::string, std::string>> env() const {
        return {{"QVN_FAKE_AI_SCENARIO", scenario_path().string()}, {"QVN_FAKE_AI_LOG", log_path().string()}};
    }

    // Every record logged so far, in order.
    std::vector<nlohmann::json> log() const {
        std::vector<nlohmann::json> records;
        std::ifstream in(log_path(), std::ios::binary);
        std::string line;
        while (std::getline(in, line)) {
            if (!line.empty()) records.push_back(nlohmann::json::parse(line));
        }
        return records;
    }

    // The logged records of one event ("start", "stdin", "spawned", "exit").
    std::vector<nlohmann::json> records(const std::string& event) const {
        std::vector<nlohmann::json> out;
        for (auto& record : log()) {
            if (record.value("event", "") == event) out.push_back(std::move(record));
        }
        return out;
    }

private:
    std::filesystem::path program_;
    std::filesystem::path folder_;
};

} // namespace qvn::testing
