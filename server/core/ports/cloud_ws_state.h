// The cloud WebSocket client's connection as the faces show it ("/metrics", the window's cloud
// section); the cloud synchronisation's client reports it. Numbered as the metrics gauge shows it.
#pragma once

namespace kelmor {

enum class CloudWsStatus : int { disconnected = 0, connecting = 1, connected = 2, error = 3 };

}  // namespace kelmor
