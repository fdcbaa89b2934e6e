#pragma once
// Sealed tables made at test time with the build tool's own sealing code, so tests can give the
// program a backend address (a loopback fake), prompts of their choice, or damaged entries.
#include <array>
#include <initializer_list>
#include <optional>
#include <span>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "sealed.h"
#include "sealer.h"

namespace qvn::testing {

using EntryTexts = std::vector<std::pair<std::string, std::string>>;

inline EntryTexts test_prompts() {
    return {{"common", "Answer the question in the picture."},
            {"attached", "The picture is the file {image}."},
            {"letter-only", "Only the letter."},
            {"choice", "The letter and the option."},
            {"short", "A short answer."},
            {"detailed", "The answer, why, and Why the others are wrong:"}};
}

class TestSealedStore {
public:
    // Configuration entries, with the test prompts.
    explicit TestSealedStore(std::initializer_list<std::pair<std::string, std::string>> configuration)
        : TestSealedStore(EntryTexts(configuration), test_prompts()) {}
    TestSealedStore(const EntryTexts& configuration, const EntryTexts& prompts) {
        build(configuration_, configuration);
        build(prompts_, prompts);
    }
    TestSealedStore(const TestSealedStore&) = delete;
    TestSealedStore& operator=(const TestSealedStore&) = delete;

    SealedStore store() const { return SealedStore{&*configuration_.table, &*prompts_.table}; }

    // Damage to an entry: one bit of its sealed bytes flipped, or the bytes cut short.
    void flip_bit(SealedTableId table, const std::string& name, std::size_t index) {
        OwnedTable& owned = pick(table);
        owned.sealed[find(owned, name)].at(index) ^= 0x01;
    }
    void truncate(SealedTableId table, const std::string& name, std::size_t size) {
        OwnedTable& owned = pick(table);
        const std::size_t i = find(owned, name);
        owned.sealed[i].resize(size);
        owned.entries[i].sealed = std::span<const std::uint8_t>(owned.sealed[i]);
    }
    // A wrong seed: the table's key no longer rebuilds.
    void change_seed(SealedTableId table) { pick(table).table->seed ^= 1; }

private:
    struct OwnedTable {
        seal::TableKey key;
        std::vector<std::string> names;
        std::vector<std::array<std::uint8_t, 12>> nonces;
        std::vector<std::vector<std::uint8_t>> sealed;
        std::vector<SealedEntry> entries;
        std::optional<SealedTable> table;
    };

    OwnedTable& pick(SealedTableId table) {
        return table == SealedTableId::configuration ? configuration_ : prompts_;
    }
    static std::size_t find(const OwnedTable& owned, const std::string& name) {
        for (std::size_t i = 0; i < owned.names.size(); ++i) {
            if (owned.names[i] == name) return i;
        }
        throw std::invalid_argument("no entry " + name);
    }

    static void build(OwnedTable& owned, const EntryTexts& texts) {
        auto key = seal::random_table_key();
        if (!key) throw std::runtime_error("no random key");
        owned.key = *key;
        for (const auto& [name, text] : texts) {
            auto nonce = seal::random_nonce();
            auto sealed = nonce ? seal::seal_text(owned.key.key, *nonce, text) : std::nullopt;
            if (!sealed) throw std::runtime_error("sealing failed");
            owned.names.push_back(name);
            owned.nonces.push_back(*nonce);
            owned.sealed.push_back(std::move(*sealed));
        }
        // Views into the vectors above, which no longer grow.
        for (std::size_t i = 0; i < owned.names.size(); ++i) {
            owned.entries.push_back(SealedEntry{owned.names[i], std::span<const std::uint8_t, 12>(owned.nonces[i]),
                                                std::span<const std::uint8_t>(owned.sealed[i])});
        }
        owned.table = SealedTable{owned.entries, std::span<const std::uint8_t, 32>(owned.key.stored), owned.key.seed};
    }

    OwnedTable configuration_;
    OwnedTable prompts_;
};

} // namespace qvn::testing
