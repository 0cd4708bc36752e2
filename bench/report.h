// The figures of one run, printed as a table or written as one JSON object.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace bench {

enum class TargetKind { kNone, kMaxRatio, kMaxValue };

struct Figure {
  Figure(std::string name_, std::string unit_, double value_,
         std::optional<double> baseline_ = std::nullopt, std::optional<double> target_ = std::nullopt,
         TargetKind kind_ = TargetKind::kNone, std::optional<double> targetMin_ = std::nullopt,
         std::string note_ = "")
      : name(std::move(name_)),
        unit(std::move(unit_)),
        value(value_),
        baseline(baseline_),
        target(target_),
        kind(kind_),
        targetMin(targetMin_),
        note(std::move(note_)) {}

  std::string name;
  std::string unit;
  double value = 0.0;
  std::optional<double> baseline;  // the same work without the library (or as the case says)
  std::optional<double> target;
  TargetKind kind = TargetKind::kNone;
  std::optional<double> targetMin;  // a lower bound for the few checks that have one
  std::string note;

  std::optional<double> Ratio() const;
  std::optional<bool> Met() const;  // empty when the figure has no target
};

struct Skipped {
  std::string name;
  std::string reason;
};

class CReport {
 public:
  void Add(Figure f) { m_figures.push_back(std::move(f)); }
  // A case left out on purpose (--quick, a limit of this machine).
  void Skip(std::string name, std::string reason) {
    m_skipped.push_back({std::move(name), std::move(reason)});
  }
  // A case that could not be measured because something did not work: a client not greeted,
  // a change that did not reach every client, a broken frame. The run then fails.
  void Fail(std::string name, std::string reason) {
    m_failed.push_back({std::move(name), std::move(reason)});
  }
  bool AnyFailed() const { return !m_failed.empty(); }
  const std::vector<Figure>& Figures() const { return m_figures; }
  std::string Table() const;
  std::string Json(bool quick) const;

 private:
  std::vector<Figure> m_figures;
  std::vector<Skipped> m_skipped;
  std::vector<Skipped> m_failed;
};

}  // namespace bench
