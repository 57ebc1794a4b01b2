// A cloud combo offer as the branch's record, slots and options in the cloud's order.
#pragma once

#include "api_client/src/models/pos_combo_dto.h"
#include "core/models/combo.h"

namespace kelmor {

class ComboMapper {
public:
    static Combo fromDto(const PosComboDto& dto);
};

}  // namespace kelmor
