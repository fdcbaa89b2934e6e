#pragma once
// What the pages get after a scan: the setup snapshot ("qvn://setup") and the provider cards
// ("qvn://providers").
#include "app.h"

namespace qvn {

// Emits the setup snapshot, then the provider cards.
// Seam: the snapshot and the cards are built with the setup pages; until then nothing is sent.
void emit_setup(const AppHandle& app);

// Emits the provider cards to every window.
// Seam: the cards are built with the settings pages; until then nothing is sent.
void emit_providers(const AppHandle& app);

} // namespace qvn
