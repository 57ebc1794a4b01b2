// The fiscal module's identity (its contragents) as the module last reported it, and the fixed
// address of the Rahmat service. Every operation request and every fiscal result carries the
// module's terminal id from here; sales are refused while it is unknown.
#pragma once

#include "fiscal_client/rahmat/rahmat_models.h"

#include <optional>
#include <string>

namespace kelmor {

class FiscalConfigService {
public:
    // None until the first successful contragents call; never cleared afterwards.
    const std::optional<RahmatContragentInfo>& contragents() const { return contragents_; }
    // Replaces the identity (every successful contragents call does).
    void setContragents(RahmatContragentInfo info);

    // Always "http://127.0.0.1:12346".
    std::string fiscalUrl() const;

private:
    std::optional<RahmatContragentInfo> contragents_;
};

}  // namespace kelmor
