/*
 * Reads the floor plan and the reservations. Rooms and tables return the shared helper's task,
 * which accepts a bare array only, whereas reservations also accept a page envelope and leave the
 * decoding of items to PageResponse.
 */
#include "api_client/src/endpoints/place_endpoint.h"

#include "api_client/src/cloud_client.h"
#include "api_client/src/endpoints/endpoint_support_p.h"

namespace kelmor {

PlaceEndpoint::PlaceEndpoint(std::shared_ptr<CloudClient> client, std::string basePath)
    : client_(std::move(client)), basePath_(std::move(basePath)) {}

QCoro::Task<std::vector<RoomDto>> PlaceEndpoint::rooms() const {
    return endpoint::getObjectList<RoomDto>(client_->http(), basePath_ + "/rooms",
                                            "Failed to load rooms: ", &RoomDto::fromJson);
}

QCoro::Task<std::vector<PlaceTableDto>>
PlaceEndpoint::tables(std::optional<std::string> roomId) const {
    CloudRequestOptions options;
    // Only an absent id drops the filter; an empty string is still sent as roomId.
    if (roomId) options.query = {{"roomId", *roomId}};
    // The nullopt is there to reach the options argument; it leaves 401 and 403 to the general
    // failure.
    return endpoint::getObjectList<PlaceTableDto>(
        client_->http(), basePath_ + "/tables", "Failed to load tables: ", &PlaceTableDto::fromJson,
        std::nullopt, std::move(options));
}

QCoro::Task<PageResponse<ReservationDto>> PlaceEndpoint::reservations(DateTime from, DateTime to,
                                                                      int page) const {
    CloudRequestOptions options;
    // Both bounds are converted to UTC before formatting, so they name the same instants whatever
    // zone the caller's values were in.
    options.query = {{"page", std::to_string(page)},
                     {"size", "200"},
                     {"from", from.toUtc().toIsoString()},
                     {"to", to.toUtc().toIsoString()}};
    QCoro::Task<CloudResponse> call = client_->http().get(basePath_ + "/reservations", options);
    const CloudResponse r = co_await std::move(call);
    const OrderedJson& body = endpoint::okBody(r, "Failed to load reservations: ");
    OrderedJson envelope;
    if (body.is_array()) {
        // The JSON library reads a braced list of string-first pairs as an object, so twelve bare
        // reservations become {"content": [...], "totalElements": 12}.
        envelope = OrderedJson{{"content", body}, {"totalElements", body.size()}};
    } else {
        // Throws for a body that is neither array nor object, where the products list of the menu
        // logs a warning and goes on.
        envelope = endpoint::asObject(body, "reservations");
    }
    co_return PageResponse<ReservationDto>::fromJson(envelope, &ReservationDto::fromJson);
}

}  // namespace kelmor
