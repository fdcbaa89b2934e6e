// The program file must not hold any configured value, prompt text or hidden text readably.
// qvn_sealed_canary is built with known test values (tests/sealed_canary); this test searches
// its file for each of them, then runs it to prove that every one of them is in there, sealed.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "sealed.h"

namespace qvn {
namespace {

std::string read_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string run(const char* program) {
    std::string output;
    if (FILE* pipe = ::popen(program, "r")) {
        char buffer[4096];
        std::size_t got = 0;
        while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
        ::pclose(pipe);
    }
    return output;
}

// Every value the canary was sealed with, and every text it must keep out of sight.
std::vector<std::string> secrets() {
    std::vector<std::string> values = {QVN_CANARY_BACKEND_URL, QVN_CANARY_BACKEND_KEY, QVN_CANARY_SITE_URL,
                                       QVN_CANARY_UPDATE_FEED, QVN_CANARY_UPDATE_KEY};
    const std::string hidden_list = read_file(QVN_HIDDEN_TEXTS_LIST);
    for (const auto& [name, text] : parse_env_lines(hidden_list)) {
        values.emplace_back(text);
    }
    // The first line of each prompt.
    for (const char* name : {"common", "attached", "letter-only", "choice", "short", "detailed"}) {
        std::istringstream prompt(read_file((std::string(QVN_PROMPTS_DIR) + "/" + name).c_str()));
        std::string line;
        std::getline(prompt, line);
        values.push_back(line);
    }
    return values;
}

TEST(SealedBinary, NoConfiguredValueStandsInPlainText) {
    const std::string binary = read_file(QVN_SEALED_CANARY);
    ASSERT_GT(binary.size(), 1000u);
    const std::string output = run(QVN_SEALED_CANARY);
    const auto values = secrets();
    ASSERT_EQ(values.size(), 5u + 8u + 6u);
    for (const std::string& value : values) {
        SCOPED_TRACE(value);
        ASSERT_GE(value.size(), 5u);
        EXPECT_EQ(binary.find(value), std::string::npos) << "readable in the program file";
        EXPECT_NE(output.find(value), std::string::npos) << "not opened by the program";
    }
    // The backend address comes out without its trailing slash.
    std::string url = QVN_CANARY_BACKEND_URL;
    url.pop_back();
    EXPECT_NE(output.find("[backend_config]\n" + url + "\n" QVN_CANARY_BACKEND_KEY "\n"), std::string::npos);
}

} // namespace
} // namespace qvn
