/*
 * Fills in a default-made manager and returns it by value, keeping both depth thresholds exactly
 * as given.
 */
#include "lane/alerts.hpp"

#include <limits>

namespace uruz::lane {

AlertManager AlertManager::with_queue_depth_alerts(size_t warning, size_t critical) {
  AlertManager out;
  out.depth_ = {warning, critical, true};
  const double top = std::numeric_limits<double>::max();
  out.latency_ = {top, top, false};
  return out;
}

}  // namespace uruz::lane
