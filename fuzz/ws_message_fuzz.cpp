// WsMessage::decode on any text a terminal or the cloud may send: it decodes, or it throws
// DecodingError whose text can travel back in an error frame; whatever it decodes encodes and
// decodes again to the same message.
#include "core/utils/decoding_error.h"
#include "core/ws/ws_message.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace kelmor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    WsMessage message;
    try {
        message = WsMessage::decode(text);
    } catch (const DecodingError& e) {
        // The hub answers with this frame; encoding it must not fail.
        (void)WsMessage::event(WsEventType::error,
                               OrderedJson{{"reason", "invalid frame"}, {"detail", e.what()}})
            .encode();
        return 0;
    }
    if (!(WsMessage::decode(message.encode()) == message)) std::abort();
    return 0;
}
