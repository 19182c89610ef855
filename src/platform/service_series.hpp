// ServiceSeries: which per-service series a metrics scrape carries, as "services" of the
// configuration's "metrics" member names it. The configuration reads it (config/config.hpp) and
// the metrics endpoint obeys it (metrics/metrics_endpoint.hpp); neither layer sees the other, so
// the one enum lives here, below both.
#pragma once

enum class ServiceSeries {
  kAll,     // "all" (also when absent): every service's series, and nothing else per service
  kActive,  // "active": the series of services with an admitted node or a stopped worker, and
            // the totals
  kNone,    // "none": the totals, and relay_service_up of services whose worker has stopped
};
