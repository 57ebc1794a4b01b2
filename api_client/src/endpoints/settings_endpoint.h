// The branch's POS settings as the cloud keeps them, passed on as they came.
#pragma once

#include "core/utils/json_fwd.h"

#include <QCoroTask>

#include <memory>
#include <string>

namespace kelmor {

class CloudClient;

class SettingsEndpoint {
public:
    explicit SettingsEndpoint(std::shared_ptr<CloudClient> client,
                              std::string basePath = "/api/v1/pos/settings");

    // The settings object; CloudCallFailed "Failed to load settings: " + status unless 200
    // with a body, DecodingError for a body that is not an object.
    QCoro::Task<OrderedJson> fetch() const;

private:
    std::shared_ptr<CloudClient> client_;
    std::string basePath_;
};

}  // namespace kelmor
