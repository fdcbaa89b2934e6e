/*
 * Turns an optional ProgressJob into the ordered JSON record the pages read: null for no job, else
 * five members in fixed order.
 */
#include "progress_job.h"

namespace qvn {

nlohmann::ordered_json job_json(const std::optional<ProgressJob>& job) {
    if (!job) return nullptr;
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["kind"] = job->kind;
    out["target"] = job->target;
    out["phase"] = job->phase;
    out["size"] = job->size;
    if (job->percent) {
        out["percent"] = *job->percent;
    } else {
        out["percent"] = nullptr;
    }
    return out;
}

std::string compact_json_text(const nlohmann::ordered_json& value) {
    // Indent -1 gives one line with no spaces added; ensure_ascii false keeps non-ASCII text as
    // UTF-8.
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

} // namespace qvn
