#pragma once
// Records of the preference, answer-mode and provider commands, and the model-choice rule of
// `select_variant`.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "answer_mode.h"
#include "app.h"
#include "provider/ids.h"

namespace qvn {

// One row of the answer-mode list.
struct AnswerModeCard {
    std::string id;
    std::string label;
    std::string blurb;
    std::string sample;
    bool selected = false;
};

// The four modes in their fixed order, `selected` on the row of the given mode.
std::vector<AnswerModeCard> answer_mode_cards(AnswerMode selected);
// The list with each row's keys in the order id, label, blurb, sample, selected.
nlohmann::ordered_json answer_mode_cards_value(const std::vector<AnswerModeCard>& cards);

// {autoUpdate, startAtLogin} as AppState holds them now.
nlohmann::ordered_json preferences_value(const AppHandle& app);

// The stored form of a model choice: the label of the first model in the provider's list whose
// slug is exactly this one (for Ollama also its installed vision models), else the slug itself.
StoredChoice variant_choice(const AppHandle& app, ProviderId provider, const std::string& slug);

} // namespace qvn
