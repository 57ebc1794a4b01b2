// Turns every refusal and failure of the inner stages and routes into an answer: ApiException
// and the refusals of the units of work (refusal_answers.h) become their problem+json answers,
// anything else a 500 whose body names only the request id.
#pragma once

#include "server/rest/middleware/middleware.h"

namespace kelmor {

class ApiException;

Middleware errorEnvelopeMiddleware();

// The answer for a refusal: the landing page with 404 for a browser page request refused with
// 404 or 401, else the problem+json answer.
HttpResponse problemAnswer(const ApiException& e, const HttpRequest& request);

// Whether the request is a browser asking for a page: GET or HEAD accepting "text/html".
bool isBrowserPageRequest(const HttpRequest& request);

}  // namespace kelmor
