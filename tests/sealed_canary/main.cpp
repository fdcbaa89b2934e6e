// Prints everything the sealed tables and hidden texts built into this program hold, so a test
// can compare it with what stands in the program's file.
#include <cstdio>
#include <span>

#include "hidden_texts.h"
#include "sealed.h"

int main() {
    const qvn::SealedStore store = qvn::builtin_sealed_store();
    // Each configuration entry is printed under its name; an entry that does not open still prints
    // its header, followed by an empty body.
    for (const char* name : {"backend", "site", "update"}) {
        const auto text = qvn::open_sealed_entry(store, qvn::SealedTableId::configuration, name);
        // The precision in %.*s takes the opened text's size, so at most that many bytes are
        // printed from view() and the text needs no closing null byte.
        std::printf("[%s]\n%.*s\n", name, text ? static_cast<int>(text->size()) : 0,
                    text ? text->view().data() : "");
    }
    // backend_config reads the same store, and its block appears only when it yields a value.
    if (const auto backend = qvn::backend_config(store)) {
        std::printf("[backend_config]\n%s\n%s\n", backend->url.c_str(), backend->key.c_str());
    }
    for (const char* name : {"common", "attached", "letter-only", "choice", "short", "detailed"}) {
        const auto text = qvn::open_sealed_entry(store, qvn::SealedTableId::prompts, name);
        std::printf("[%s]\n%.*s\n", name, text ? static_cast<int>(text->size()) : 0,
                    text ? text->view().data() : "");
    }
    using namespace qvn::hidden;
    // Each hidden text is revealed and printed under its own header, in the order listed here.
    for (std::span<const std::uint8_t> stored :
         {std::span<const std::uint8_t>(kDataPrefix), std::span<const std::uint8_t>(kFunctionPrefix),
          std::span<const std::uint8_t>(kSnapshotPath), std::span<const std::uint8_t>(kStandingPath),
          std::span<const std::uint8_t>(kFeedbackPath), std::span<const std::uint8_t>(kReferralFunction),
          std::span<const std::uint8_t>(kFeedbackFunction), std::span<const std::uint8_t>(kProbePath)}) {
        std::printf("[hidden]\n%s\n", qvn::reveal_text(stored).c_str());
    }
    return 0;
}
