// The text a metrics scrape gets now, without HTTP, for tests.
#pragma once

#include <string>

#include "metrics/metrics_endpoint.hpp"

// Defined with the endpoint, which befriends it (metrics/metrics_endpoint.cpp).
std::string render(const MetricsEndpoint& endpoint);
