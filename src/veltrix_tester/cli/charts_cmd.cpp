/*
 * Turns a KPI report held as JSON into SVG charts and an HTML index page in a folder.
 * generate_run_charts walks the fixed list from chart_kinds. Each builder reads one report section
 * into a Chart model (panels of horizontal bars made of coloured segments), or returns nullopt
 * when there is nothing to draw. render lays the model out from top to bottom as SVG text, passing
 * every shown text through escape_markup. A builder that throws skips only its own chart. Write
 * errors end the whole run, and the index lists just the charts written, in list order.
 */
#include "veltrix_tester/cli/charts_cmd.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <functional>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "veltrix_tester/core/errors.h"
#include "veltrix_tester/core/logging.h"
#include "veltrix_tester/core/text.h"

namespace veltrix_tester::cli::charts_cmd {
namespace {

// ---------------------------------------------------------------------------------------------
// Reading the report

// A section whose shape is not the one the KPI report writes.
class Malformed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Returns a reference into the report. It throws Malformed when `object` is not an object or lacks
// `key`.
const Json& member(const Json& object, const std::string& key) {
  if (!object.is_object()) throw Malformed("expected an object holding '" + key + "'");
  auto it = object.find(key);
  if (it == object.end()) throw Malformed("missing '" + key + "'");
  return *it;
}

// A count: a whole, non-negative number.
std::int64_t count_value(const Json& value, const std::string& what) {
  // Unsigned and non-negative integers are taken as they are. A float counts only when it is
  // whole, finite, non-negative and below 9e15, where every integer is exactly representable, so
  // 3.0 gives 3. Negative numbers and anything else throw.
  if (value.is_number_unsigned()) return static_cast<std::int64_t>(value.get<std::uint64_t>());
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    const double real = value.get<double>();
    if (std::isfinite(real) && real >= 0 && real == std::floor(real) && real < 9.0e15) {
      return static_cast<std::int64_t>(real);
    }
  }
  throw Malformed("'" + what + "' is not a count");
}

std::int64_t count_member(const Json& object, const std::string& key) {
  return count_value(member(object, key), key);
}

// A statistic: a number, or nullopt for null and NaN (nothing measured).
std::optional<double> stat_value(const Json& value, const std::string& what) {
  // Null and NaN mean nothing was measured. Infinities pass through as numbers, and axis_for later
  // gives them a default axis.
  if (value.is_null()) return std::nullopt;
  if (!value.is_number()) throw Malformed("'" + what + "' is not a number");
  const double real = value.get<double>();
  if (std::isnan(real)) return std::nullopt;
  return real;
}

// A missing key also gives nullopt, so absent and null look the same here. Callers that must tell
// them apart check contains first.
std::optional<double> optional_stat(const Json& object, const std::string& key) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  return stat_value(*it, key);
}

// The text that names an entry: texts as they are, other scalars in plain text form.
std::string label_value(const Json& value, const std::string& what) {
  // Scalar names such as a numeric test_id 7 become text. Arrays and objects throw.
  if (value.is_string()) return value.get<std::string>();
  if (value.is_primitive()) return text::plain_text(value);
  throw Malformed("'" + what + "' is not a text");
}

// Passed and failed counts of an entry of a grouped section or of `overall`.
struct Counts {
  // pass_fraction returns 0 for an entry with no interactions rather than dividing by zero.
  std::int64_t total = 0;
  std::int64_t passed = 0;
  std::int64_t failed = 0;
  double pass_fraction() const {
    return total > 0 ? static_cast<double>(passed) / static_cast<double>(total) : 0.0;
  }
};

Counts counts_of(const Json& entry, const char* total_key = "total_interactions",
                 const char* passed_key = "passed", const char* failed_key = "failed") {
  Counts counts;
  // When the failed key is absent, the failed count is derived. For example, total 10 and passed 7
  // give failed 3, while a stated failed 4 throws because 7 + 4 ≠ 10.
  counts.total = count_member(entry, total_key);
  counts.passed = count_member(entry, passed_key);
  counts.failed =
      entry.contains(failed_key) ? count_member(entry, failed_key) : counts.total - counts.passed;
  if (counts.passed > counts.total || counts.passed + counts.failed != counts.total) {
    throw Malformed("counts do not add up");
  }
  return counts;
}

// ---------------------------------------------------------------------------------------------
// Text and number forms

std::string fixed(double value, int decimals) {
  // A 64-character buffer fits ordinary values. A fixed form too long for it, such as one near
  // 1e300, falls back to plain_text.
  char buffer[64];
  auto [end, error] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
  if (error != std::errc()) return text::plain_text(value);
  std::string out(buffer, end);
  // A value that rounds to zero is shown without a sign ("0.0", not "-0.0").
  if (out[0] == '-' && out.find_first_not_of("0.", 1) == std::string::npos) out.erase(0, 1);
  return out;
}

// A fraction of 0.4567 gives "45.7%".
std::string percent(double fraction) { return fixed(fraction * 100.0, 1) + "%"; }

std::string integer_text(std::int64_t value) { return std::to_string(value); }

// A label for one row: white space runs made single blanks, cut to `limit` characters.
std::string short_label(const std::string& label, std::size_t limit = 36) {
  // Leading and trailing blanks vanish, because a single space is added only before a later
  // non-blank once flat has content: "  a \n b  " gives "a b". Cutting counts code points, so a
  // long label becomes `limit - 1` code points plus "…", exactly `limit` in all.
  std::string flat;
  bool blank = false;
  for (char c : label) {
    const bool is_blank = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    if (is_blank) {
      blank = !flat.empty();
      continue;
    }
    if (blank) flat += ' ';
    blank = false;
    flat += c;
  }
  if (flat.empty()) return "(empty)";
  if (text::code_point_count(flat) <= limit) return flat;
  return std::string(text::code_point_prefix(flat, limit - 1)) + "…";
}

// ---------------------------------------------------------------------------------------------
// Chart model

constexpr const char* kPassColor = "#2e7d32";
constexpr const char* kFailColor = "#c62828";
constexpr const char* kValueColor = "#1565c0";
constexpr const char* kAltColor = "#6a1b9a";
constexpr const char* kTextColor = "#212121";
constexpr const char* kMutedColor = "#616161";
constexpr const char* kGridColor = "#e0e0e0";
constexpr const char* kTrackColor = "#f3f3f3";
constexpr const char* kFont = "Helvetica, Arial, sans-serif";

struct Segment {
  // Segment values are in the panel's own units: percent of the total on pass/fail bars, and raw
  // counts, seconds or tokens otherwise. `name` becomes the segment's tooltip.
  double value = 0;
  const char* color = kValueColor;
  std::string name;
};

struct Bar {
  std::string label;
  std::vector<Segment> segments;  // stacked left to right; empty = nothing measured
  std::string value_label;
};

enum class Scale {
  // Percent panels get a fixed 0–100 axis and a grey track behind each bar. Count axes never use
  // steps below 1.
  kPercent,  // 0..100 %
  kCount,    // whole numbers
  kReal,     // any non-negative number
};

struct Panel {
  std::string title;
  std::string axis_label;
  Scale scale = Scale::kCount;
  std::vector<Bar> bars;
};

struct LegendItem {
  std::string name;
  const char* color;
};

struct Chart {
  std::string title;
  std::string subtitle;
  std::vector<LegendItem> legend;
  std::vector<Panel> panels;
  std::string note;
};

Bar pass_fail_bar(const std::string& label, const Counts& counts, const std::string& passed_word,
                  const std::string& failed_word) {
  // Both segments are shares of the total, so they add up to 100. With 3 of 4 passed, they are 75
  // and 25, and the value label reads "3/4 passed (75.0%)". A total of 0 gives no segments.
  Bar bar{.label = label, .segments = {}, .value_label = {}};
  if (counts.total == 0) {
    bar.value_label = "no interactions";
    return bar;
  }
  const double total = static_cast<double>(counts.total);
  bar.segments.push_back({static_cast<double>(counts.passed) / total * 100.0, kPassColor,
                          passed_word + ": " + integer_text(counts.passed)});
  bar.segments.push_back({static_cast<double>(counts.failed) / total * 100.0, kFailColor,
                          failed_word + ": " + integer_text(counts.failed)});
  bar.value_label = integer_text(counts.passed) + "/" + integer_text(counts.total) + " " +
                    passed_word + " (" + percent(counts.pass_fraction()) + ")";
  return bar;
}

Bar value_bar(const std::string& label, std::optional<double> value, const std::string& shown,
              const char* color = kValueColor) {
  // A missing value shows "n/a" and draws nothing. A zero value shows its text but also draws no
  // segment.
  Bar bar{.label = label, .segments = {}, .value_label = value ? shown : "n/a"};
  if (value && *value > 0) bar.segments.push_back({*value, color, label + ": " + shown});
  return bar;
}

// Keeps at most kMaxBars entries: those with the lowest pass fraction, ties and the result in
// report order. Returns the indices kept.
std::vector<std::size_t> select_entries(const std::vector<double>& pass_fractions) {
  // With more than kMaxBars entries, the lowest pass fractions are kept, and the stable sort keeps
  // report order among ties. The final sort by index puts the survivors back in report order.
  std::vector<std::size_t> order(pass_fractions.size());
  std::iota(order.begin(), order.end(), 0);
  if (order.size() <= kMaxBars) return order;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return pass_fractions[a] < pass_fractions[b];
  });
  order.resize(kMaxBars);
  std::sort(order.begin(), order.end());
  return order;
}

// Keeps at most kMaxBars entries, worst first: entries with failures before those without, then
// the lowest pass fraction first, ties in report order. Returns the indices kept, in that order.
std::vector<std::size_t> select_worst_first(const std::vector<Counts>& counts) {
  // Unlike select_entries, the order stays sorted, and entries are cut only after sorting. An
  // entry with failures ranks before every entry without, whatever its pass fraction.
  std::vector<std::size_t> order(counts.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const bool a_fails = counts[a].failed > 0;
    const bool b_fails = counts[b].failed > 0;
    if (a_fails != b_fails) return a_fails;
    return counts[a].pass_fraction() < counts[b].pass_fraction();
  });
  if (order.size() > kMaxBars) order.resize(kMaxBars);
  return order;
}

std::string cap_note(std::size_t shown, std::size_t total, const std::string& things) {
  // Empty when every entry is shown. The text names the lowest pass rate for both selections.
  if (shown >= total) return {};
  return "Showing the " + std::to_string(shown) + " " + things + " with the lowest pass rate (of " +
         std::to_string(total) + ").";
}

const Json& list_section(const Json& value) {
  if (!value.is_array()) throw Malformed("expected a list");
  return value;
}

// ---------------------------------------------------------------------------------------------
// SVG drawing

constexpr double kWidth = 1000;
// Horizontal layout: labels end right-aligned at x = 276, bars span 288 to 728, and value labels
// start at 738.
constexpr double kMargin = 24;
constexpr double kLabelRight = 276;
constexpr double kBarLeft = 288;
constexpr double kBarWidth = 440;
constexpr double kValueLeft = kBarLeft + kBarWidth + 10;
constexpr double kRowHeight = 24;
constexpr double kBarHeight = 16;

// Every coordinate is written with one decimal, through fixed, so -0.0 never appears.
std::string coord(double value) { return fixed(value, 1); }

std::string text_element(double x, double y, const std::string& content, int size,
                         const char* color, const char* anchor = "start",
                         const char* weight = "normal", const std::string& tooltip = {}) {
  // Content and tooltip are escaped. Colours, anchors and weights come from constants here and are
  // written as they are. The tooltip goes in a <title> child, which viewers show on hover.
  std::string out = "<text x=\"" + coord(x) + "\" y=\"" + coord(y) + "\" font-family=\"" + kFont +
                    "\" font-size=\"" + std::to_string(size) + "\" fill=\"" + color +
                    "\" text-anchor=\"" + anchor + "\"";
  if (std::string_view(weight) != "normal") out += std::string(" font-weight=\"") + weight + "\"";
  out += ">";
  if (!tooltip.empty()) out += "<title>" + escape_markup(tooltip) + "</title>";
  out += escape_markup(content) + "</text>\n";
  return out;
}

std::string rect(double x, double y, double w, double h, const char* fill,
                 const std::string& tooltip = {}) {
  std::string out = "<rect x=\"" + coord(x) + "\" y=\"" + coord(y) + "\" width=\"" + coord(w) +
                    "\" height=\"" + coord(h) + "\" fill=\"" + fill + "\"";
  if (tooltip.empty()) return out + "/>\n";
  return out + "><title>" + escape_markup(tooltip) + "</title></rect>\n";
}

std::string line(double x1, double y1, double x2, double y2, const char* color) {
  return "<line x1=\"" + coord(x1) + "\" y1=\"" + coord(y1) + "\" x2=\"" + coord(x2) + "\" y2=\"" +
         coord(y2) + "\" stroke=\"" + color + "\" stroke-width=\"1\"/>\n";
}

// A value axis from 0 to `max` in ticks of `step`, a round number (1, 2 or 5 times a power of
// ten), labelled with `decimals` decimals: enough to tell every tick apart, and no more.
struct Axis {
  double max = 1;
  double step = 1;
  int decimals = 0;
};

Axis axis_for(const Panel& panel) {
  // A non-percent axis is scaled to the tallest bar, which is the sum of its segments.
  if (panel.scale == Scale::kPercent) return {100, 20, 0};
  double largest = 0;
  for (const Bar& bar : panel.bars) {
    double sum = 0;
    for (const Segment& segment : bar.segments) sum += segment.value;
    largest = std::max(largest, sum);
  }
  // Catches zero, negative, NaN and infinite sums, including a panel with no drawn segments, and
  // gives a fixed small axis.
  if (!(largest > 0) || !std::isfinite(largest)) {
    return panel.scale == Scale::kCount ? Axis{1, 1, 0} : Axis{1, 0.2, 1};
  }
  // About five ticks: the step is the round number at or above a fifth of the largest bar.
  // Steps below 10^-12 (nothing a report measures) are drawn as 10^-12.
  const double raw = std::max(largest / 5, 1e-12);
  int exponent = static_cast<int>(std::floor(std::log10(raw)));
  const double normalised = raw / std::pow(10.0, exponent);
  int mantissa = normalised <= 1 ? 1 : normalised <= 2 ? 2 : normalised <= 5 ? 5 : 10;
  if (mantissa == 10) {
    mantissa = 1;
    ++exponent;
  }
  // A count axis of largest 2 would get step 0.5. Here it becomes step 1 with max 2, so ticks stay
  // whole numbers.
  if (panel.scale == Scale::kCount && exponent < 0) {
    mantissa = 1;
    exponent = 0;
  }
  const double step = mantissa * std::pow(10.0, exponent);
  // The 1e-9 keeps an exact multiple from gaining a tick through rounding: a largest value of 40
  // with step 10 keeps max 40.
  const double max = step * std::ceil(largest / step - 1e-9);
  // A max that overflows falls back to a single tick at the largest value itself.
  if (!std::isfinite(max)) return {largest, largest, 0};  // near the largest double
  return {max, step, std::max(0, -exponent)};
}

std::string tick_text(double value, const Axis& axis, Scale scale) {
  if (scale == Scale::kPercent) return fixed(value, 0) + "%";
  return fixed(value, axis.decimals);
}

// Builds the body first while y moves down the page, because the SVG's height is known only after
// the last element is placed.
std::string render(const Chart& chart) {
  std::string body;
  double y = kMargin + 12;
  body += text_element(kMargin, y, chart.title, 20, kTextColor, "start", "bold");
  y += 22;
  if (!chart.subtitle.empty()) {
    body += text_element(kMargin, y, chart.subtitle, 13, kMutedColor);
    y += 20;
  }
  if (!chart.legend.empty()) {
    double x = kMargin;
    for (const LegendItem& item : chart.legend) {
      body += rect(x, y - 10, 12, 12, item.color);
      body += text_element(x + 18, y, item.name, 12, kTextColor);
      x += 30 + 7.0 * static_cast<double>(text::code_point_count(item.name));
    }
    y += 18;
  }

  for (const Panel& panel : chart.panels) {
    y += 14;
    body += text_element(kMargin, y, panel.title, 15, kTextColor, "start", "bold");
    y += 10;
    const Axis axis = axis_for(panel);
    const double top = y;
    const double bottom = top + kRowHeight * static_cast<double>(panel.bars.size());
    // Grid lines and tick labels.
    const int ticks = static_cast<int>(std::llround(axis.max / axis.step));
    for (int i = 0; i <= ticks; ++i) {
      const double value = axis.step * i;
      const double x = kBarLeft + value / axis.max * kBarWidth;
      body += line(x, top, x, bottom + 4, kGridColor);
      body += text_element(x, bottom + 18, tick_text(value, axis, panel.scale), 11, kMutedColor,
                           "middle");
    }
    body += line(kBarLeft, bottom, kBarLeft + kBarWidth, bottom, kMutedColor);
    // Bars.
    for (const Bar& bar : panel.bars) {
      const double bar_top = y + (kRowHeight - kBarHeight) / 2;
      const double text_y = y + kRowHeight / 2 + 4;
      // The short label is drawn, and the full label is kept as its tooltip.
      body += text_element(kLabelRight, text_y, short_label(bar.label), 12, kTextColor, "end",
                           "normal", bar.label);
      if (panel.scale == Scale::kPercent) {
        body += rect(kBarLeft, bar_top, kBarWidth, kBarHeight, kTrackColor);
      }
      double x = kBarLeft;
      for (const Segment& segment : bar.segments) {
        // A width is clamped to the axis. Slivers under 0.05 px are not drawn but still move x, so
        // later segments keep their place.
        const double w = std::clamp(segment.value / axis.max, 0.0, 1.0) * kBarWidth;
        if (w >= 0.05) body += rect(x, bar_top, w, kBarHeight, segment.color, segment.name);
        x += w;
      }
      body += text_element(kValueLeft, text_y, bar.value_label, 12, kTextColor);
      y += kRowHeight;
    }
    // Restarts below the tick labels drawn at bottom + 18, then adds the axis caption.
    y = bottom + 36;
    body += text_element(kBarLeft + kBarWidth / 2, y, panel.axis_label, 12, kMutedColor, "middle");
    y += 8;
  }
  if (!chart.note.empty()) {
    y += 16;
    body += text_element(kMargin, y, chart.note, 12, kMutedColor);
  }
  const double height = y + kMargin;

  std::string svg = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + coord(kWidth) + "\" height=\"" +
         coord(height) + "\" viewBox=\"0 0 " + coord(kWidth) + " " + coord(height) +
         "\" role=\"img\">\n";
  svg += "<title>" + escape_markup(chart.title) + "</title>\n";
  svg += rect(0, 0, kWidth, height, "#ffffff");
  svg += body;
  svg += "</svg>\n";
  return svg;
}

// ---------------------------------------------------------------------------------------------
// One chart per section. Each returns nullopt when the section has nothing to draw and throws
// when it has the wrong shape.

using Builder = std::function<std::optional<Chart>(const Json& report)>;

// Only the overall section is read. A report with zero interactions draws nothing. Both bars use a
// count axis and show their share in the value label.
std::optional<Chart> overall_chart(const Json& report) {
  if (!report.contains("overall")) return std::nullopt;
  const Counts counts = counts_of(member(report, "overall"));
  if (counts.total == 0) return std::nullopt;
  const double total = static_cast<double>(counts.total);
  Chart chart;
  chart.title = "Pass / fail";
  chart.subtitle =
      integer_text(counts.total) + " interactions · pass rate " + percent(counts.pass_fraction());
  Panel panel{
      .title = "Interactions", .axis_label = "Interactions", .scale = Scale::kCount, .bars = {}};
  panel.bars.push_back(value_bar("Passed", static_cast<double>(counts.passed),
                                 integer_text(counts.passed) + " (" +
                                     percent(static_cast<double>(counts.passed) / total) + ")",
                                 kPassColor));
  panel.bars.push_back(value_bar("Failed", static_cast<double>(counts.failed),
                                 integer_text(counts.failed) + " (" +
                                     percent(static_cast<double>(counts.failed) / total) + ")",
                                 kFailColor));
  chart.panels.push_back(std::move(panel));
  return chart;
}

std::optional<Chart> failure_dimensions_chart(const Json& report) {
  if (!report.contains("failure_dimensions")) return std::nullopt;
  const Json& section = member(report, "failure_dimensions");
  if (!section.is_object()) throw Malformed("expected an object");
  Panel panel{.title = "Failing interactions per dimension",
              .axis_label = "Interactions",
              .scale = Scale::kCount,
              .bars = {}};
  std::int64_t sum = 0;
  // Each member of the section becomes one bar, in the order the JSON object yields them. An empty
  // section or one with all counts at zero draws nothing.
  for (const auto& [name, value] : section.items()) {
    const std::int64_t count = count_value(value, name);
    sum += count;
    panel.bars.push_back(
        value_bar(name, static_cast<double>(count), integer_text(count), kFailColor));
  }
  if (sum == 0) return std::nullopt;
  Chart chart;
  chart.title = "Failure dimensions";
  chart.subtitle = "Interactions that failed each dimension (one interaction may fail several)";
  chart.panels.push_back(std::move(panel));
  return chart;
}

std::optional<Chart> latency_chart(const Json& report) {
  if (!report.contains("latency")) return std::nullopt;
  const Json& section = member(report, "latency");
  if (!section.is_object()) throw Malformed("expected an object");
  // The keys are looked up in this order, which is also the bar order. Missing keys get no bar,
  // and a key present with null or NaN gets an "n/a" bar.
  static const std::pair<const char*, const char*> kStats[] = {{"mean_seconds", "Mean"},
                                                               {"median_seconds", "Median"},
                                                               {"p95_seconds", "p95"},
                                                               {"max_seconds", "Max"},
                                                               {"min_seconds", "Min"}};
  Panel panel{.title = "Turn latency", .axis_label = "Seconds", .scale = Scale::kReal, .bars = {}};
  bool any = false;
  for (const auto& [key, name] : kStats) {
    if (!section.contains(key)) continue;
    const auto value = optional_stat(section, key);
    if (value && *value < 0) throw Malformed("negative latency");
    // The chart is drawn only if at least one statistic was measured. A negative value throws and
    // skips the chart.
    any = any || value.has_value();
    panel.bars.push_back(value_bar(name, value, value ? fixed(*value, 2) + " s" : ""));
  }
  if (!any) return std::nullopt;
  Chart chart;
  chart.title = "Latency";
  chart.subtitle = "Seconds per interaction";
  chart.panels.push_back(std::move(panel));
  return chart;
}

std::optional<Chart> tokens_chart(const Json& report) {
  if (!report.contains("token_usage")) return std::nullopt;
  const Json& section = member(report, "token_usage");
  if (!section.is_object()) throw Malformed("expected an object");
  Panel totals{.title = "Total tokens", .axis_label = "Tokens", .scale = Scale::kCount, .bars = {}};
  Panel averages{.title = "Average tokens per interaction",
                 .axis_label = "Tokens",
                 .scale = Scale::kReal,
                 .bars = {}};
  bool any = false;
  static const std::pair<const char*, const char*> kTotals[] = {{"total_input_tokens", "Input"},
                                                                {"total_output_tokens", "Output"}};
  static const std::pair<const char*, const char*> kAverages[] = {{"avg_input_tokens", "Input"},
                                                                  {"avg_output_tokens", "Output"}};
  for (const auto& [key, name] : kTotals) {
    if (!section.contains(key)) continue;
    const std::int64_t total = count_member(section, key);
    // Totals and averages each add to `any` only when positive, so a section of zeros draws
    // nothing.
    any = any || total > 0;
    totals.bars.push_back(value_bar(name, static_cast<double>(total), integer_text(total),
                                    std::string_view(name) == "Input" ? kValueColor : kAltColor));
  }
  for (const auto& [key, name] : kAverages) {
    if (!section.contains(key)) continue;
    const auto average = optional_stat(section, key);
    if (average && *average < 0) throw Malformed("negative token average");
    any = any || (average && *average > 0);
    averages.bars.push_back(value_bar(name, average, average ? fixed(*average, 1) : "",
                                      std::string_view(name) == "Input" ? kValueColor : kAltColor));
  }
  if (!any) return std::nullopt;
  Chart chart;
  chart.title = "Token usage";
  chart.subtitle = "Input and output tokens of the agent's model";
  // A panel whose keys were all absent is left out, so the chart can hold one panel or two.
  if (!totals.bars.empty()) chart.panels.push_back(std::move(totals));
  if (!averages.bars.empty()) chart.panels.push_back(std::move(averages));
  return chart;
}

// A chart of passed/failed per entry of a grouped section.
struct GroupedLayout {
  // `label` builds the bar label from one entry and may throw Malformed. `things` names the
  // entries in the subtitle and the note.
  const char* section;
  const char* title;
  const char* things;  // "test groups"
  std::function<std::string(const Json& entry)> label;
  bool worst_first = false;  // entries in order of pass rate instead of report order
};

Chart pass_fail_legend_chart(const std::string& title, std::size_t count,
                             const std::string& things) {
  Chart chart;
  chart.title = title;
  chart.subtitle = std::to_string(count) + " " + things;
  chart.legend = {{"Passed", kPassColor}, {"Failed", kFailColor}};
  return chart;
}

std::optional<Chart> grouped_chart(const Json& report, const GroupedLayout& layout) {
  if (!report.contains(layout.section)) return std::nullopt;
  const Json& entries = list_section(member(report, layout.section));
  // Every entry is parsed before selection, so one malformed entry anywhere skips the whole chart,
  // not just that bar.
  if (entries.empty()) return std::nullopt;
  std::vector<Counts> counts;
  std::vector<std::string> labels;
  std::vector<double> fractions;
  for (const Json& entry : entries) {
    counts.push_back(counts_of(entry));
    labels.push_back(layout.label(entry));
    fractions.push_back(counts.back().pass_fraction());
  }
  const auto kept = layout.worst_first ? select_worst_first(counts) : select_entries(fractions);
  // The subtitle counts all entries, including those cut by kMaxBars.
  Chart chart = pass_fail_legend_chart(layout.title, entries.size(), layout.things);
  if (layout.worst_first) chart.subtitle += " · lowest pass rate first";
  Panel panel{.title = "Pass rate",
              .axis_label = "Share of interactions (%)",
              .scale = Scale::kPercent,
              .bars = {}};
  for (std::size_t i : kept)
    panel.bars.push_back(pass_fail_bar(labels[i], counts[i], "passed", "failed"));
  chart.panels.push_back(std::move(panel));
  chart.note = cap_note(kept.size(), entries.size(), layout.things);
  return chart;
}

std::optional<Chart> per_test_group_chart(const Json& report) {
  return grouped_chart(report, {"per_test_group", "Pass rate per test group", "test groups",
                                [](const Json& entry) {
                                  // The label is test_id plus " — label" when a label is present
                                  // and not empty or the text "nan". Worst-first order applies to
                                  // this chart only.
                                  std::string label =
                                      label_value(member(entry, "test_id"), "test_id");
                                  auto it = entry.find("label");
                                  if (it != entry.end()) {
                                    const std::string extra = label_value(*it, "label");
                                    if (!extra.empty() && extra != "nan") label += " — " + extra;
                                  }
                                  return label;
                                },
                                true});
}

std::optional<Chart> per_agent_chart(const Json& report) {
  return grouped_chart(
      report, {"per_agent", "Pass rate per answering agent", "agents", [](const Json& entry) {
                 return label_value(member(entry, "agent_name"), "agent_name");
               }});
}

std::optional<Chart> per_bucket_chart(const Json& report) {
  if (!report.contains("per_bucket")) return std::nullopt;
  const Json& entries = list_section(member(report, "per_bucket"));
  if (entries.empty()) return std::nullopt;
  std::vector<Counts> counts;
  std::vector<std::optional<Counts>> guardrails;
  std::vector<std::string> labels;
  std::vector<double> fractions;
  for (const Json& entry : entries) {
    counts.push_back(counts_of(entry));
    labels.push_back(label_value(member(entry, "bucket"), "bucket"));
    fractions.push_back(counts.back().pass_fraction());
    // Guardrail counts are read only when guardrail_evaluated is present, and then
    // guardrail_passed is required. Failed is always derived, so more passed than evaluated
    // throws.
    if (entry.contains("guardrail_evaluated")) {
      Counts guardrail;
      guardrail.total = count_member(entry, "guardrail_evaluated");
      guardrail.passed = count_member(entry, "guardrail_passed");
      guardrail.failed = guardrail.total - guardrail.passed;
      if (guardrail.failed < 0) throw Malformed("guardrail counts do not add up");
      guardrails.emplace_back(guardrail);
    } else {
      guardrails.emplace_back(std::nullopt);
    }
  }
  const auto kept = select_entries(fractions);
  Chart chart = pass_fail_legend_chart("Pass rate per bucket", entries.size(), "buckets");
  Panel overall{.title = "Pass rate",
                .axis_label = "Share of interactions (%)",
                .scale = Scale::kPercent,
                .bars = {}};
  Panel guardrail{.title = "Guardrail pass rate",
                  .axis_label = "Share of guardrail verdicts (%)",
                  .scale = Scale::kPercent,
                  .bars = {}};
  bool any_guardrail = false;
  for (std::size_t i : kept) {
    overall.bars.push_back(pass_fail_bar(labels[i], counts[i], "passed", "failed"));
    // The guardrail panel gets one row per kept bucket, including buckets without guardrail
    // counts, so its rows line up with the pass-rate panel.
    if (guardrails[i]) {
      any_guardrail = true;
      Bar bar = pass_fail_bar(labels[i], *guardrails[i], "passed", "failed");
      if (guardrails[i]->total == 0) bar.value_label = "no guardrail verdicts";
      guardrail.bars.push_back(std::move(bar));
    } else {
      guardrail.bars.push_back({labels[i], {}, "no guardrail verdicts"});
    }
  }
  chart.panels.push_back(std::move(overall));
  // The guardrail panel is shown only when some kept bucket has guardrail counts.
  if (any_guardrail) chart.panels.push_back(std::move(guardrail));
  chart.note = cap_note(kept.size(), entries.size(), "buckets");
  return chart;
}

std::optional<Chart> per_model_chart(const Json& report) {
  if (!report.contains("per_model")) return std::nullopt;
  const Json& entries = list_section(member(report, "per_model"));
  if (entries.empty()) return std::nullopt;
  struct Model {
    std::string label;
    Counts counts;
    bool has_latency = false;
    std::optional<double> avg_latency, p95_latency;
    bool has_input = false, has_output = false;
    std::optional<double> avg_input, avg_output;
  };
  std::vector<Model> models;
  std::vector<double> fractions;
  for (const Json& entry : entries) {
    Model model;
    model.label = label_value(member(entry, "model"), "model");
    model.counts = counts_of(entry);
    // Presence of a key and its value are kept apart. A key with a null value still adds its
    // panel, and that model's bar shows "n/a".
    model.has_latency = entry.contains("avg_latency_s");
    model.avg_latency = optional_stat(entry, "avg_latency_s");
    model.p95_latency = optional_stat(entry, "p95_latency_s");
    model.has_input = entry.contains("avg_input_tokens");
    model.avg_input = optional_stat(entry, "avg_input_tokens");
    model.has_output = entry.contains("avg_output_tokens");
    model.avg_output = optional_stat(entry, "avg_output_tokens");
    // Any negative statistic throws and skips the whole chart.
    for (const auto* value :
         {&model.avg_latency, &model.p95_latency, &model.avg_input, &model.avg_output}) {
      if (*value && **value < 0) throw Malformed("negative statistic");
    }
    fractions.push_back(model.counts.pass_fraction());
    models.push_back(std::move(model));
  }
  const auto kept = select_entries(fractions);
  Chart chart = pass_fail_legend_chart("Benchmark: results per model", models.size(), "models");
  Panel pass{.title = "Pass rate",
             .axis_label = "Share of interactions (%)",
             .scale = Scale::kPercent,
             .bars = {}};
  Panel latency{
      .title = "Average latency", .axis_label = "Seconds", .scale = Scale::kReal, .bars = {}};
  Panel input{
      .title = "Average input tokens", .axis_label = "Tokens", .scale = Scale::kReal, .bars = {}};
  Panel output{
      .title = "Average output tokens", .axis_label = "Tokens", .scale = Scale::kReal, .bars = {}};
  bool any_latency = false, any_input = false, any_output = false;
  for (std::size_t i : kept) {
    const Model& model = models[i];
    pass.bars.push_back(pass_fail_bar(model.label, model.counts, "passed", "failed"));
    // Each extra panel appears when at least one kept model has its key. p95 latency only adds
    // text to the latency label and never adds a panel.
    any_latency = any_latency || model.has_latency;
    any_input = any_input || model.has_input;
    any_output = any_output || model.has_output;
    std::string shown;
    if (model.avg_latency) {
      shown = fixed(*model.avg_latency, 2) + " s";
      if (model.p95_latency) shown += " (p95 " + fixed(*model.p95_latency, 2) + " s)";
    }
    latency.bars.push_back(value_bar(model.label, model.avg_latency, shown));
    input.bars.push_back(
        value_bar(model.label, model.avg_input, model.avg_input ? fixed(*model.avg_input, 1) : ""));
    output.bars.push_back(value_bar(model.label, model.avg_output,
                                    model.avg_output ? fixed(*model.avg_output, 1) : "",
                                    kAltColor));
  }
  chart.panels.push_back(std::move(pass));
  if (any_latency) chart.panels.push_back(std::move(latency));
  if (any_input) chart.panels.push_back(std::move(input));
  if (any_output) chart.panels.push_back(std::move(output));
  chart.note = cap_note(kept.size(), models.size(), "models");
  return chart;
}

std::optional<Chart> groundedness_chart(const Json& report) {
  if (!report.contains("per_bucket_groundedness")) return std::nullopt;
  const Json& entries = list_section(member(report, "per_bucket_groundedness"));
  if (entries.empty()) return std::nullopt;
  std::vector<Counts> counts;
  std::vector<std::string> labels;
  std::vector<std::int64_t> sessions;
  std::vector<double> fractions;
  for (const Json& entry : entries) {
    // Groundedness entries use their own keys for total, passed and failed, so the same sum checks
    // apply to verdicts.
    counts.push_back(counts_of(entry, "verdicts", "grounded", "ungrounded"));
    labels.push_back(label_value(member(entry, "bucket"), "bucket"));
    // -1 marks an absent session count, which is never appended to the label.
    sessions.push_back(entry.contains("sessions") ? count_member(entry, "sessions") : -1);
    fractions.push_back(counts.back().pass_fraction());
  }
  const auto kept = select_entries(fractions);
  Chart chart;
  chart.title = "Measured groundedness per bucket";
  std::int64_t verdicts = 0;
  // The subtitle's verdict total sums every bucket, including those cut by kMaxBars.
  for (const Counts& c : counts) verdicts += c.total;
  chart.subtitle = integer_text(verdicts) + " verdicts from the groundedness shadow log";
  if (auto it = report.find("groundedness_unmatched_records"); it != report.end()) {
    chart.subtitle += " · " + integer_text(count_value(*it, "groundedness_unmatched_records")) +
                      " records matched no test row";
  }
  chart.legend = {{"Grounded", kPassColor}, {"Ungrounded", kFailColor}};
  Panel panel{.title = "Grounded rate",
              .axis_label = "Share of verdicts (%)",
              .scale = Scale::kPercent,
              .bars = {}};
  for (std::size_t i : kept) {
    Bar bar = pass_fail_bar(labels[i], counts[i], "grounded", "ungrounded");
    // A bucket with no verdicts and 1 session reads "no verdicts, 1 session".
    if (counts[i].total == 0) bar.value_label = "no verdicts";
    if (sessions[i] >= 0) {
      bar.value_label +=
          ", " + integer_text(sessions[i]) + (sessions[i] == 1 ? " session" : " sessions");
    }
    panel.bars.push_back(std::move(bar));
  }
  chart.panels.push_back(std::move(panel));
  chart.note = cap_note(kept.size(), entries.size(), "buckets");
  return chart;
}

struct ChartKind {
  const char* file;
  const char* section;
  Builder build;
};

const std::vector<ChartKind>& chart_kinds() {
  // This order is the order of generation and of the index page. `section` is named in the warning
  // when its chart is skipped.
  static const std::vector<ChartKind> kinds = {
      {"pass_fail.svg", "overall", overall_chart},
      {"failure_dimensions.svg", "failure_dimensions", failure_dimensions_chart},
      {"latency.svg", "latency", latency_chart},
      {"tokens.svg", "token_usage", tokens_chart},
      {"per_test_group.svg", "per_test_group", per_test_group_chart},
      {"per_agent.svg", "per_agent", per_agent_chart},
      {"per_bucket.svg", "per_bucket", per_bucket_chart},
      {"per_model.svg", "per_model", per_model_chart},
      {"groundedness.svg", "per_bucket_groundedness", groundedness_chart},
  };
  return kinds;
}

// ---------------------------------------------------------------------------------------------
// Files

void write_file(const std::filesystem::path& file, const std::string& content) {
  // The stream is checked again after close, so errors met while flushing also throw.
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) throw FileSystemError("cannot write " + file.string());
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
  if (!out) throw FileSystemError("cannot write " + file.string());
}

std::string index_page(const Json& report,
                       const std::vector<std::pair<std::string, std::string>>& charts) {
  std::string page =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<title>Veltrix Tester — KPI charts</title>\n<style>\n"
      "body{font-family:Helvetica,Arial,sans-serif;margin:24px;color:#212121;"
      "background:#fafafa}\n"
      "figure{margin:0 0 28px;padding:12px;background:#fff;border:1px solid #e0e0e0;"
      "max-width:1000px}\n"
      "figcaption{font-weight:bold;margin-bottom:8px}\nimg{display:block;max-width:100%;"
      "height:auto}\n.meta{color:#616161}\n</style>\n</head>\n<body>\n"
      "<h1>Veltrix Tester — KPI charts</h1>\n";
  std::vector<std::string> meta;
  // Metadata lines appear only for string values. Other types are ignored, not reported.
  if (auto it = report.find("generated_at"); it != report.end() && it->is_string()) {
    meta.push_back("Generated at " + escape_markup(it->get<std::string>()));
  }
  if (auto it = report.find("source_csv"); it != report.end() && it->is_string()) {
    meta.push_back("Results: " + escape_markup(it->get<std::string>()));
  }
  if (!meta.empty()) page += "<p class=\"meta\">" + text::join(meta, " · ") + "</p>\n";
  page += "<ul>\n";
  for (const auto& [file, title] : charts) {
    page += "<li><a href=\"#" + escape_markup(file) + "\">" + escape_markup(title) + "</a></li>\n";
  }
  page += "</ul>\n";
  for (const auto& [file, title] : charts) {
    // The file name serves as the figure's id, so each link in the list above jumps to its figure.
    page += "<figure id=\"" + escape_markup(file) + "\">\n<figcaption><a href=\"" +
            escape_markup(file) + "\">" + escape_markup(title) + "</a></figcaption>\n<img src=\"" +
            escape_markup(file) + "\" alt=\"" + escape_markup(title) + "\">\n</figure>\n";
  }
  page += "</body>\n</html>\n";
  return page;
}

}  // namespace

std::string escape_markup(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  std::size_t pos = 0;
  while (pos < value.size()) {
    bool valid = true;
    // Invalid UTF-8, control characters other than tab, LF and CR, lone surrogates, and U+FFFE and
    // U+FFFF are all replaced by U+FFFD. XML 1.0 does not allow those characters in text.
    char32_t c = text::next_code_point(value, pos, &valid);
    if (!valid || (c < 0x20 && c != '\t' && c != '\n' && c != '\r') ||
        (c >= 0xD800 && c <= 0xDFFF) || c == 0xFFFE || c == 0xFFFF) {
      c = 0xFFFD;
    }
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        text::append_utf8(out, c);
    }
  }
  return out;
}

std::vector<std::filesystem::path> generate_run_charts(const Json& report,
                                                       const std::filesystem::path& folder) {
  std::error_code error;
  // The folder is created even when the report is not an object, and then nothing is written in
  // it.
  std::filesystem::create_directories(folder, error);
  if (error) {
    throw FileSystemError("cannot create folder " + folder.string() + ": " + error.message());
  }
  std::vector<std::filesystem::path> written;
  if (!report.is_object()) return written;

  const auto& logger = logging::get_logger("veltrix_tester.cli.charts_cmd");
  std::vector<std::pair<std::string, std::string>> shown;  // file, title
  for (const ChartKind& kind : chart_kinds()) {
    std::optional<Chart> chart;
    try {
      // Any exception from a builder, malformed section or not, is logged as a warning and skips
      // only that chart. Errors from write_file are outside this try and propagate.
      chart = kind.build(report);
    } catch (const std::exception& malformed) {
      logger.warning("Chart of '%s' skipped: malformed section (%s)", kind.section,
                     malformed.what());
      continue;
    }
    if (!chart) continue;
    const std::filesystem::path file = folder / kind.file;
    write_file(file, render(*chart));
    written.push_back(file);
    shown.emplace_back(kind.file, chart->title);
  }
  // The index page is written only when at least one chart was written.
  if (!written.empty()) write_file(folder / kIndexFileName, index_page(report, shown));
  return written;
}

}  // namespace veltrix_tester::cli::charts_cmd
