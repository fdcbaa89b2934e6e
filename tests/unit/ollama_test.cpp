// The Ollama module's pure parts: labels, sizes, the server's replies, the order of the models,
// the answer request and reply, and the panel record.
#include <gtest/gtest.h>

#include <vector>

#include "app.h"
#include "ollama.h"
#include "support/test_app.h"

namespace qvn {
namespace {

// model_label drops a ":latest" tag, but only in lower case. Everything after the first other
// colon goes in parentheses, later colons included. Each hyphen becomes one space, so "a--b" keeps
// two spaces. Only the first character of each word is upper-cased, with the full Unicode mapping,
// and the rest of the word is kept as it is. A word that starts with a digit is unchanged.
TEST(ModelLabel, WordsCapitalisedAndTagInParentheses) {
    struct Case {
        const char* name;
        const char* label;
    } cases[] = {
        {"moondream", "Moondream"},
        {"moondream:latest", "Moondream"},
        {"llama3.2-vision:11b", "Llama3.2 Vision (11b)"},
        {"qwen2.5vl:7b-q4", "Qwen2.5vl (7b-q4)"},
        {"granite3.2-vision:2b:x", "Granite3.2 Vision (2b:x)"},
        {"a--b", "A  B"},
        {"ßtar", "SStar"},      // the full mapping may give two characters
        {"ǆemal", "Ǆemal"},     // upper case, not title case
        {"élan-vital:LATEST", "Élan Vital (LATEST)"},
        {"9lives", "9lives"},
        {"", ""},
    };
    // The failure message names the input that gave the wrong label.
    for (const auto& c : cases) EXPECT_EQ(model_label(c.name), c.label) << c.name;
}

// A nonzero size below 1 KB still shows as "1 KB", and zero gives empty text. The unit is chosen
// from the raw byte count, so 1073741823 bytes stays in MB and rounds to 1024 MB. KB and MB are
// whole numbers and GB has one decimal. For example, 2000000000 / 1073741824 = 1.8626, which shows
// as "1.9 GB".
TEST(ModelSizeText, PowersOf1024RoundedHalfToEven) {
    struct Case {
        std::uint64_t bytes;
        const char* text;
    } cases[] = {
        {0, ""},
        {100, "1 KB"},
        {1536, "2 KB"},                    // 1.5 KB, tie to even
        {2560, "2 KB"},                    // 2.5 KB, tie to even
        {1048575, "1024 KB"},
        {1048576, "1 MB"},
        {1843200, "2 MB"},                 // 1.7578 MB
        {5000000, "5 MB"},
        {1073741823, "1024 MB"},
        {1073741824, "1.0 GB"},
        {1342177280, "1.2 GB"},            // exactly 1.25 GB, tie to even
        {2000000000, "1.9 GB"},
        {18446744073709551615ull, "17179869184.0 GB"},
    };
    for (const auto& c : cases) EXPECT_EQ(model_size_text(c.bytes), c.text) << c.bytes;
}

TEST(OllamaReplies, VersionAndTags) {
    // The version is taken only when it is a JSON string. A number, a missing member or a body
    // that is not JSON gives nullopt.
    EXPECT_EQ(read_version_reply(R"({"version":"0.12.3"})"), "0.12.3");
    EXPECT_EQ(read_version_reply(R"({"version":3})"), std::nullopt);
    EXPECT_EQ(read_version_reply("{}"), std::nullopt);
    EXPECT_EQ(read_version_reply("<html>"), std::nullopt);

    // Extra members such as digest are ignored, and a model without a size gets 0.
    auto tags = read_tags_reply(R"({"models":[{"name":"moondream:latest","size":1738451197,"digest":"x"},{"name":"m2"}]})");
    ASSERT_TRUE(tags);
    ASSERT_EQ(tags->size(), 2u);
    EXPECT_EQ((*tags)[0].name, "moondream:latest");
    EXPECT_EQ((*tags)[0].size, 1738451197u);
    EXPECT_EQ((*tags)[1].size, 0u);
    // A reply without "models" is an empty list, but a bad entry rejects the whole reply. A bad
    // entry is one with no name, a negative size, an object in place of the array, or a body that
    // is not JSON.
    EXPECT_EQ(read_tags_reply("{}")->size(), 0u);
    EXPECT_FALSE(read_tags_reply(R"({"models":[{"size":1}]})"));
    EXPECT_FALSE(read_tags_reply(R"({"models":[{"name":"a","size":-1}]})"));
    EXPECT_FALSE(read_tags_reply(R"({"models":{}})"));
    EXPECT_FALSE(read_tags_reply("not json"));
}

// Three sources count. One is the capabilities array holding exactly "vision": the case must
// match, and a plain string is not enough. Another is a families list naming mllama, clip, llava
// or qwen2vl exactly, so "clip2" does not count. The third is a model_info vision key like the
// mllama one, while a bare "general.vision" does not count. A null families list does not stop the
// capabilities from counting.
TEST(OllamaReplies, WhichModelsCanSeePictures) {
    struct Case {
        const char* body;
        bool vision;
    } cases[] = {
        {R"({"capabilities":["completion","vision"]})", true},
        {R"({"capabilities":["Vision"]})", false},
        {R"({"details":{"families":["llama","mllama"]}})", true},
        {R"({"details":{"families":["clip"]}})", true},
        {R"({"details":{"families":["llava"]}})", true},
        {R"({"details":{"families":["qwen2vl"]}})", true},
        {R"({"details":{"families":["clip2"]}})", false},
        {R"({"details":{"families":null},"capabilities":["vision"]})", true},
        {R"({"model_info":{"mllama.vision.block_count":32,"general.architecture":"mllama"}})", true},
        {R"({"model_info":{"general.vision":1}})", false},
        {R"({"details":{"family":"llama","families":["llama"]},"capabilities":["completion"]})", false},
        {R"({"capabilities":"vision"})", false},
        {"{}", false},
        {"broken", false},
    };
    for (const auto& c : cases) EXPECT_EQ(show_reply_has_vision(c.body), c.vision) << c.body;
}

// Vision models come first. Within each group, models are ordered by label, byte by byte, keeping
// input order for equal labels. Both "beta" and "b" are labelled "Beta", so they stay in input
// order. "Zed" comes before "alpha" because 'Z' sorts below 'a'.
TEST(OllamaModels, PictureModelsFirstThenByLabelStable) {
    std::vector<OllamaModel> models = {
        {"zeta", "Zeta", "", true}, {"alpha", "alpha", "", false}, {"beta", "Beta", "", true},
        {"beta:2b", "Beta (2b)", "", true}, {"b", "Beta", "1 KB", true}, {"Zed", "Zed", "", false},
    };
    sort_models(models);
    std::vector<std::string> names;
    for (const auto& model : models) names.push_back(model.name);
    // "Beta" before "Beta (2b)" (a prefix comes first), equal labels keep their order, and upper
    // case before lower case byte by byte.
    EXPECT_EQ(names, (std::vector<std::string>{"beta", "b", "beta:2b", "zeta", "Zed", "alpha"}));
}

TEST(OllamaAnswer, RequestBodyIsCompactWithKeysInByteOrder) {
    const std::uint8_t png[] = {0x89, 'P', 'N', 'G'};
    // The picture goes in base64, temperature is pinned to 0 and stream is false. The quote and
    // newline in the prompt come out as JSON escapes.
    EXPECT_EQ(generate_body(png, "Which \"one\"?\n", "moondream"),
              R"({"images":["iVBORw=="],"model":"moondream","options":{"temperature":0},"prompt":"Which \"one\"?\n","stream":false})");
}

// Each prompt is a worst case for escaping: control bytes, quotes, or bytes that are not valid
// UTF-8. The model name of 40 control characters adds to it.
TEST(OllamaAnswer, RequestBodyNeverOutgrowsItsRoom) {
    // Growing would move the buffer and leave the prompt and picture behind unwiped; control
    // characters are the worst case (six bytes each).
    const std::vector<std::uint8_t> png(1000, 0x7f);
    const std::string worst[] = {std::string(300, '\x01'), std::string(300, '"'), std::string(300, '\xff'),
                                 "plain prompt"};
    for (const auto& prompt : worst) {
        const std::string model(40, '\x1f');
        const auto body = generate_body(png, prompt, model);
        // generate_body_room is an upper bound on the finished body for these lengths.
        EXPECT_LE(body.size(), generate_body_room(png.size(), prompt.size(), model.size()));
        // Checking capacity, not only size, catches a reallocation even when the final text would
        // fit. At most 15 bytes beyond the room are allowed.
        EXPECT_LE(body.capacity(), generate_body_room(png.size(), prompt.size(), model.size()) + 15);
    }
}

// AnswerOutcome holds either the answer text or an AnswerError.
TEST(OllamaAnswer, ReplyBodies) {
    struct Case {
        const char* body;
        AnswerOutcome outcome;
    } cases[] = {
        {R"({"model":"m","response":" B) Mars ","done":true})", std::string(" B) Mars ")},
        {R"({"response":"B","error":"model requires more system memory (5.1 GiB) than is available"})",
         AnswerError::NotEnoughMemory},
        {R"({"response":"B","error":null})", std::string("B")},
        {R"({"response":"   "})", AnswerError::SomethingWentWrong},
        {R"({})", AnswerError::SomethingWentWrong},
        {R"({"response":null})", AnswerError::SomethingWentWrong},
        {R"({"response":"B","error":5})", AnswerError::SomethingWentWrong},
        {R"(["B"])", AnswerError::SomethingWentWrong},
        {"", AnswerError::SomethingWentWrong},
    };
    for (const auto& c : cases) EXPECT_EQ(read_generate_reply(c.body), c.outcome) << c.body;
}

// generate_failure_kind is driven by the error kind first. Connection, io and unknown-host
// failures mean Ollama is not running, and a time-out means it took too long. A 429 is rate
// limiting whatever its body. Other statuses look at the body for a JSON error string naming
// missing memory.
TEST(OllamaAnswer, FailedRequests) {
    // For status errors with no description given, the helper fills one such as "http status:
    // 429", so each status case carries text.
    auto reply = [](HttpErrorKind kind, long status = 0, std::string body = {}, std::string description = {}) {
        OllamaReply r;
        r.error.kind = kind;
        r.error.status = status;
        r.error.description = description.empty() && kind == HttpErrorKind::status
                                  ? "http status: " + std::to_string(status)
                                  : description;
        r.error_body = std::move(body);
        return r;
    };
    struct Case {
        const char* name;
        OllamaReply reply;
        AnswerError kind;
    } cases[] = {
        {"nothing listens", reply(HttpErrorKind::connection_failed), AnswerError::OllamaNotRunning},
        {"connection dropped", reply(HttpErrorKind::io), AnswerError::OllamaNotRunning},
        {"unknown host", reply(HttpErrorKind::unknown_host), AnswerError::OllamaNotRunning},
        {"time limit", reply(HttpErrorKind::timed_out), AnswerError::TookTooLong},
        {"429 without body", reply(HttpErrorKind::status, 429), AnswerError::RateLimited},
        {"500 with a memory error",
         reply(HttpErrorKind::status, 500, R"x({"error":"model requires more system memory (9.0 GiB) than is available (4.1 GiB)"})x"),
         AnswerError::NotEnoughMemory},
        {"500 with a plain body", reply(HttpErrorKind::status, 500, "Internal Server Error"), AnswerError::SomethingWentWrong},
        {"404 with a non-text error", reply(HttpErrorKind::status, 404, R"({"error":{"m":1}})"),
         AnswerError::SomethingWentWrong},
        {"oversize body", reply(HttpErrorKind::other, 0, "", "the reply is larger than 16777216 bytes"),
         AnswerError::SomethingWentWrong},
    };
    for (const auto& c : cases) EXPECT_EQ(generate_failure_kind(c.reply), c.kind) << c.name;
}

// set_status swaps in a whole snapshot with a fixed version string. Each page test therefore sees
// only the models and status it passed.
class OllamaPageTest : public ::testing::Test {
protected:
    testing::TestApp t;
    void set_status(std::optional<OllamaStatus> status, std::vector<OllamaModel> models = {}) {
        t.app->ollama.replace_status(OllamaSnapshot{std::move(models), std::string("0.12.3"), status});
    }
    static std::vector<std::string> suggestion_names(const OllamaPage& page) {
        std::vector<std::string> names;
        for (const auto& s : page.suggestions) names.emplace_back(s.name);
        return names;
    }
};

// A snapshot with no status reads as "asking", with a null version and empty lists.
// ollama_page_json writes the keys in this fixed order, not sorted.
TEST_F(OllamaPageTest, BeforeTheFirstCheck) {
    t.app->ollama.replace_status(OllamaSnapshot{});
    const auto page = build_ollama_page(t.app);
    EXPECT_EQ(ollama_page_json(page),
              "{\"status\":\"asking\",\"statusNote\":\"Looking\u2026\",\"version\":null,\"models\":[],\"suggestions\":[],"
              "\"job\":null,\"trouble\":null,\"blind\":false,\"canInstall\":true,\"canStart\":true,"
              "\"canFallback\":false,\"fallback\":true}");
}

TEST_F(OllamaPageTest, StatusesModelsAndSuggestions) {
    const OllamaModel moondream{"moondream:latest", "Moondream", "1.6 GB", true};
    const OllamaModel vision{"llama3.2-vision:11b", "Llama3.2 Vision (11b)", "7.3 GB", true};
    const OllamaModel text{"llama3.2", "Llama3.2", "2.0 GB", false};

    // In this stopped case nothing is suggested, although the vision model is installed.
    set_status(OllamaStatus::stopped, {moondream, text});
    auto page = build_ollama_page(t.app);
    EXPECT_EQ(page.status, "stopped");
    EXPECT_EQ(page.status_note, "Installed, but not running");
    EXPECT_EQ(page.models.size(), 2u);
    EXPECT_TRUE(page.suggestions.empty());
    EXPECT_FALSE(page.blind);

    // The installed "moondream:latest" counts as the catalogue's moondream, so only the other
    // catalogue model is suggested.
    set_status(OllamaStatus::running, {moondream});
    page = build_ollama_page(t.app);
    EXPECT_EQ(page.status_note, "Running");
    EXPECT_EQ(suggestion_names(page), (std::vector<std::string>{"llama3.2-vision"}));

    // With both catalogue models installed, one of them under a tag, nothing is suggested.
    set_status(OllamaStatus::running, {moondream, vision});
    EXPECT_TRUE(build_ollama_page(t.app).suggestions.empty());

    // With no vision model the page is blind, and both catalogue models are suggested, in
    // catalogue order.
    set_status(OllamaStatus::running, {text});
    page = build_ollama_page(t.app);
    EXPECT_TRUE(page.blind);
    EXPECT_EQ(suggestion_names(page), (std::vector<std::string>{"moondream", "llama3.2-vision"}));

    set_status(OllamaStatus::running, {});
    EXPECT_TRUE(build_ollama_page(t.app).blind);

    set_status(OllamaStatus::missing);
    EXPECT_EQ(build_ollama_page(t.app).status_note, "Not installed");
}

// The chosen "ollama" variant marks the matching installed model as selected. The stored fallback
// choice is shown as fallback, while canFallback is still true.
TEST_F(OllamaPageTest, ChosenModelJobTroubleAndSwitch) {
    set_status(OllamaStatus::running, {{"moondream:latest", "Moondream", "1.6 GB", true}});
    t.app->state.store_chosen_variant("ollama", {"moondream:latest", "Ollama · Moondream"});
    t.app->state.store_ollama_fallback(false);
    t.app->ollama.set_job(ProgressJob{"install", "Ollama", "Starting\u2026", "", std::nullopt});
    t.app->ollama.set_trouble("Ollama would not start. Try starting it yourself.");
    auto value = ollama_page_value(build_ollama_page(t.app));
    EXPECT_EQ(value["models"][0].dump(),
              R"({"name":"moondream:latest","label":"Moondream","size":"1.6 GB","vision":true,"selected":true})");
    // A percent that is not set is written as null.
    EXPECT_EQ(value["job"].dump(),
              "{\"kind\":\"install\",\"target\":\"Ollama\",\"phase\":\"Starting\u2026\",\"size\":\"\",\"percent\":null}");
    EXPECT_EQ(value["trouble"], "Ollama would not start. Try starting it yourself.");
    EXPECT_EQ(value["canFallback"], true);
    EXPECT_EQ(value["fallback"], false);

    // A chosen model that is no longer installed: nothing is selected, yet the fall-back stays possible.
    t.app->state.store_chosen_variant("ollama", {"gone:7b", "Ollama · Gone (7b)"});
    // The chosen model is no longer installed, so nothing is selected, and canFallback stays true.
    value = ollama_page_value(build_ollama_page(t.app));
    EXPECT_EQ(value["models"][0]["selected"], false);
    EXPECT_EQ(value["canFallback"], true);
}

} // namespace
} // namespace qvn
