// Writes to the back office outside the outbox: the room the legacy-data migration creates
// for the tables it imports.
#pragma once

#include <nlohmann/json.hpp>

#include <QCoroTask>

#include <memory>
#include <string>

namespace kelmor {

class CloudClient;

class BackOfficeWriteEndpoint {
public:
    static constexpr const char* kRoomsPath = "/api/v1/back-office/rooms";

    explicit BackOfficeWriteEndpoint(std::shared_ptr<CloudClient> client);

    // Sends the room request body once (never retried: the caller's idempotency key makes a
    // repeat safe) and answers the new room's id as text, also when the cloud sends a number.
    // CloudCallFailed "POST /api/v1/back-office/rooms failed: " + status + " " + body for an
    // answer outside 200 to 299 (a 500 included), or ": response has no id (" + body + ")".
    QCoro::Task<std::string> createRoom(nlohmann::ordered_json request,
                                        std::string idempotencyKey) const;

private:
    std::shared_ptr<CloudClient> client_;
};

}  // namespace kelmor
