// The branch's debt ledger as the cloud lists it, page after page.
#pragma once

#include "api_client/src/models/debt_manifest.h"
#include "core/utils/clock.h"

#include <QCoroTask>

#include <memory>
#include <string>

namespace kelmor {

class CloudClient;

class DebtsEndpoint {
public:
    // The clock must outlive the endpoint (systemClock() does); it dates transactions that
    // arrive without a readable time.
    explicit DebtsEndpoint(std::shared_ptr<CloudClient> client,
                           std::string basePath = "/api/v1/pos/debts",
                           const Clock& clock = systemClock());

    // Pages of 500 until the cloud marks one as the last (or sends an empty one, or none is
    // marked); past 5000 transactions the pull stops, marked truncated, with a WARNING.
    // CloudCallFailed "Failed to load debt manifest: " + status when a page is not 200 with a
    // body; one unreadable transaction fails the whole pull.
    QCoro::Task<DebtManifest> manifest() const;

private:
    std::shared_ptr<CloudClient> client_;
    std::string basePath_;
    const Clock* clock_;
};

}  // namespace kelmor
