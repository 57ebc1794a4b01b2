// The fiscal module's identity (its contragents) as the module last reported it, and the
// address of the Rahmat service on this machine. Every operation request and every fiscal result
// carries the module's terminal id from here; sales are refused while it is unknown.
#pragma once

#include "fiscal_client/rahmat/rahmat_models.h"

#include <optional>
#include <string>

namespace kelmor {

class FiscalConfigService {
public:
    // On the Rahmat service's fixed address, "http://127.0.0.1:12346".
    FiscalConfigService();
    // On another address of this machine (another port: tests, servers side by side).
    explicit FiscalConfigService(std::string fiscalUrl);

    // None until the first successful contragents call; never cleared afterwards.
    const std::optional<RahmatContragentInfo>& contragents() const { return contragents_; }
    // Replaces the identity (every successful contragents call does).
    void setContragents(RahmatContragentInfo info);

    // The address the Rahmat client talks to.
    const std::string& fiscalUrl() const { return fiscalUrl_; }

private:
    std::string fiscalUrl_;
    std::optional<RahmatContragentInfo> contragents_;
};

}  // namespace kelmor
