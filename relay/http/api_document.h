// The API's OpenAPI 3.1 description, relay/api/openapi.json, built into the program and served
// at /v1/openapi.json. It is written by hand; a test holds every answer of the handlers to it.
#pragma once

#include <string>

namespace brenvik::relay {

const std::string& ApiDocument();

}  // namespace brenvik::relay
