/*
 * Turns the figures of one run into a fixed-width text table or one JSON object. Figure::Ratio
 * divides the value by the baseline, and Figure::Met judges the figure against its target
 * according to its kind. Table and Json both call these for every figure, so the two outputs agree
 * on the ratio and on whether the target was met. Number formats the table cells, and JsonNumber
 * and JsonString format the JSON values. Skipped and failed cases come after the figures in both
 * outputs, in the order they were added.
 */
#include "report.h"

#include <cmath>
#include <cstdio>
#include <utility>

namespace bench {

// Value divided by baseline, for example 3 over 2 gives 1.5. There is no ratio without a baseline,
// with a baseline that is not positive, or with a non-finite value. !(x > 0.0) also rejects a NaN
// baseline.
std::optional<double> Figure::Ratio() const {
  if (!baseline || !(*baseline > 0.0) || !std::isfinite(value)) return std::nullopt;
  return value / *baseline;
}

// For kMaxRatio, a missing ratio counts as not met rather than unknown. For kMaxValue with
// targetMin, the value must lie between the two bounds: 950 misses 1000..1200, while 1100 meets
// it. A target of kind kNone gives no verdict.
std::optional<bool> Figure::Met() const {
  if (!target) return std::nullopt;
  if (kind == TargetKind::kMaxRatio) {
    std::optional<double> r = Ratio();
    if (!r) return false;
    return *r <= *target;
  }
  if (kind == TargetKind::kMaxValue) {
    if (targetMin && value < *targetMin) return false;
    return value <= *target;
  }
  return std::nullopt;
}

namespace {

// A non-zero magnitude of at least 1e6 or under 0.01 prints with 3 significant digits (0.004 as
// "0.004", 2500000 as "2.5e+06"). From 100 up, it prints as a whole number (123.4 as "123").
// Anything else gets two decimals (12.5 as "12.50", 0 as "0.00").
std::string Number(double v) {
  char buf[64];
  double a = std::fabs(v);
  if (a != 0.0 && (a >= 1e6 || a < 0.01)) {
    std::snprintf(buf, sizeof buf, "%.3g", v);
  } else if (a >= 100.0) {
    std::snprintf(buf, sizeof buf, "%.0f", v);
  } else {
    std::snprintf(buf, sizeof buf, "%.2f", v);
  }
  return buf;
}

std::string JsonNumber(std::optional<double> v) {
  // JSON has no NaN or infinity, so these are written as null, like a missing value.
  if (!v || !std::isfinite(*v)) return "null";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.6g", *v);
  return buf;
}

std::string JsonString(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", u);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string TargetText(const Figure& f) {
  if (!f.target) return "";
  switch (f.kind) {
    case TargetKind::kMaxRatio:
      return "<= " + Number(*f.target) + "x";
    case TargetKind::kMaxValue:
      if (f.targetMin) return Number(*f.targetMin) + ".." + Number(*f.target);
      return "<= " + Number(*f.target);
    case TargetKind::kNone:
      break;
  }
  return "";
}

}  // namespace

std::string CReport::Table() const {
  std::string out;
  char line[512];
  // The header uses the same format as the rows, so the columns line up.
  std::snprintf(line, sizeof line, "%-42s %12s %-7s %12s %8s %12s %-6s\n", "figure", "value", "unit",
                "baseline", "ratio", "target", "met");
  out += line;
  out += std::string(105, '-') + "\n";
  for (const Figure& f : m_figures) {
    std::optional<double> r = f.Ratio();
    std::optional<bool> met = f.Met();
    std::snprintf(line, sizeof line, "%-42s %12s %-7s %12s %8s %12s %-6s\n", f.name.c_str(),
                  Number(f.value).c_str(), f.unit.c_str(),
                  f.baseline ? Number(*f.baseline).c_str() : "-",
                  r ? (Number(*r) + "x").c_str() : "-", TargetText(f).c_str(),
                  met ? (*met ? "yes" : "NO") : "");
    out += line;
    if (!f.note.empty()) out += "    " + f.note + "\n";
  }
  for (const Skipped& s : m_skipped) out += "skipped " + s.name + ": " + s.reason + "\n";
  for (const Skipped& s : m_failed) out += "FAILED " + s.name + ": " + s.reason + "\n";
  return out;
}

std::string CReport::Json(bool quick) const {
  std::string out = "{\"quick\": ";
  out += quick ? "true" : "false";
  out += ", \"cases\": [";
  bool first = true;
  for (const Figure& f : m_figures) {
    if (!first) out += ",";
    first = false;
    out += "\n  {\"name\": " + JsonString(f.name) + ", \"value\": " + JsonNumber(f.value) +
           ", \"unit\": " + JsonString(f.unit) + ", \"baseline\": " + JsonNumber(f.baseline) +
           ", \"ratio\": " + JsonNumber(f.Ratio()) + ", \"target\": " + JsonNumber(f.target) +
           ", \"target_kind\": ";
    switch (f.kind) {
      case TargetKind::kMaxRatio:
        out += "\"max_ratio\"";
        break;
      case TargetKind::kMaxValue:
        out += "\"max_value\"";
        break;
      case TargetKind::kNone:
        out += "null";
        break;
    }
    if (f.targetMin) out += ", \"target_min\": " + JsonNumber(f.targetMin);
    std::optional<bool> met = f.Met();
    out += ", \"met\": ";
    out += met ? (*met ? "true" : "false") : "null";
    if (!f.note.empty()) out += ", \"note\": " + JsonString(f.note);
    out += "}";
  }
  out += "\n]";
  // The skipped and failed lists follow the cases as two more arrays in the same object, each
  // written as name and reason.
  for (const auto& [key, list] : {std::pair{"skipped", &m_skipped}, std::pair{"failed", &m_failed}}) {
    out += std::string(", \"") + key + "\": [";
    first = true;
    for (const Skipped& s : *list) {
      if (!first) out += ",";
      first = false;
      out += "\n  {\"name\": " + JsonString(s.name) + ", \"reason\": " + JsonString(s.reason) +
             "}";
    }
    out += "]";
  }
  out += "}\n";
  return out;
}

}  // namespace bench
