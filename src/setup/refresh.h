#pragma once
// The refresh of the AI command-line tools installed with npm, started once per run by the
// update scheduler.
#include <memory>

namespace qvn {

struct App;
using AppHandle = std::shared_ptr<App>;

// Brings the installed npm tools back to their pinned versions; the whole work of its thread.
void refresh_provider_tools(const AppHandle& app);

} // namespace qvn
