/*
 * Writes the outcome of a print job as JSON, taking only the id from the job, so the printed
 * document is not repeated in it.
 */
#include "printing/src/model/print_job_result.h"

#include <nlohmann/json.hpp>

namespace kelmor {

OrderedJson PrintJobResult::toJson() const {
    OrderedJson out = OrderedJson::object();
    out["jobId"] = job.id;
    out["printerId"] = printerId ? OrderedJson(*printerId) : OrderedJson(nullptr);
    out["status"] = std::string(enumName(status));
    if (error) out["error"] = *error;
    out["attempts"] = attempts;
    out["finishedAt"] = finishedAt.toLocal().toIsoString();
    return out;
}

}  // namespace kelmor
