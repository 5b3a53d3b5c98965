#pragma once
// Lines of the Prometheus text format (version 0.0.4), for /metrics:
//
//   base::metric_family(out, "members_db_pool_waiting", "gauge", "Operations waiting now.");
//   base::metric_sample(out, "members_db_pool_waiting", {}, p.waiting);
//   base::metric_sample(out, "members_payment_calls_total", {{"operation", op}, {"outcome", "ok"}}, n);

#include <concepts>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace base {

using MetricLabels = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// "# HELP <name> <help>\n# TYPE <name> <type>\n": the head of a family, before its samples.
void metric_family(std::string& out, std::string_view name, std::string_view type, std::string_view help);

// "<name>{<label>="<value>",...} <value>\n" (without braces when there is no label). Label
// values are escaped as the format wants (\\, \", \n).
void metric_sample(std::string& out, std::string_view name, MetricLabels labels, std::string_view value);
void metric_sample(std::string& out, std::string_view name, MetricLabels labels, double value);
template <std::integral N>
void metric_sample(std::string& out, std::string_view name, MetricLabels labels, N value) {
  metric_sample(out, name, labels, std::string_view(std::to_string(value)));
}

// A number as samples give it: nine significant digits ("0.25", "1.5e-06", "3").
std::string metric_number(double v);

}  // namespace base
