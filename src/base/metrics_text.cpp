/*
 * Appends Prometheus text lines to a caller's buffer: a family's HELP and TYPE head, then its
 * samples, with label values escaped and numbers written to nine significant digits.
 */
#include "base/metrics_text.h"

#include <cstdio>

namespace base {

void metric_family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

void metric_sample(std::string& out, std::string_view name, MetricLabels labels, std::string_view value) {
  out.append(name);
  if (labels.size() > 0) {
    // The first label opens the braces and every later one is preceded by a comma.
    char sep = '{';
    for (const auto& [label, text] : labels) {
      out.push_back(sep);
      sep = ',';
      out.append(label).append("=\"");
      for (char c : text) {
        if (c == '\\' || c == '"') {
          out.push_back('\\');
          out.push_back(c);
        } else if (c == '\n') {
          out.append("\\n");
        } else {
          out.push_back(c);
        }
      }
      out.push_back('"');
    }
    out.push_back('}');
  }
  out.append(" ").append(value).append("\n");
}

void metric_sample(std::string& out, std::string_view name, MetricLabels labels, double value) {
  metric_sample(out, name, labels, std::string_view(metric_number(value)));
}

std::string metric_number(double v) {
  char buf[64];
  // %.9g switches to exponent form past nine digits: 1234567890 gives "1.23456789e+09", while 0.1
  // gives "0.1".
  std::snprintf(buf, sizeof buf, "%.9g", v);
  return buf;
}

}  // namespace base
