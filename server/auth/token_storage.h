// The token store lives with the cloud client, which reads it below the server's floors; the
// server's code keeps reaching it under this name.
#pragma once

#include "api_client/src/auth/token_storage.h"
