/*
 * Builds record ids from QUuid's generator and keeps no state.
 */
#include "core/utils/uuid.h"

#include <QUuid>

namespace kelmor {

std::string newUuid() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
}

}  // namespace kelmor
