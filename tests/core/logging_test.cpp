/*
 * Checks the logging helpers. percent_format fills printf-style directives from a list of mixed
 * values, written in Python's text forms. trace_of renders an exception and its nested causes, one
 * per line. Loggers fetched by name write timestamped records, and a LogCapture collects them and
 * filters them by level and by logger name.
 */
#include "veltrix_tester/core/logging.h"

#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <thread>

#include "veltrix_tester/core/errors.h"

namespace veltrix_tester::logging {
namespace {

TEST(PercentFormatTest, Conversions) {
  EXPECT_EQ(percent_format("a %s b", {"x"}), "a x b");
  // %r quotes text with single quotes unless the text contains one, and then it uses double
  // quotes.
  EXPECT_EQ(percent_format("%r", {"it's"}), "\"it's\"");
  EXPECT_EQ(percent_format("%r", {"acme"}), "'acme'");
  EXPECT_EQ(percent_format("%s %s %s", {nullptr, true, false}), "None True False");
  EXPECT_EQ(percent_format("%s", {std::optional<std::string>()}), "None");
  EXPECT_EQ(percent_format("%d bucket(s)", {3}), "3 bucket(s)");
  // %d drops the fraction, so 2.9 gives 2.
  EXPECT_EQ(percent_format("%d", {2.9}), "2");
  // %s keeps a float's fraction, as in 2.0.
  EXPECT_EQ(percent_format("%s", {2.0}), "2.0");
  // 12.345 rounds to two places, and %% writes one percent sign.
  EXPECT_EQ(percent_format("%.2f%%", {12.345}), "12.35%");
  EXPECT_EQ(percent_format("%5s|%-5s|", {"ab", "cd"}), "   ab|cd   |");
  EXPECT_EQ(percent_format("%s", {std::vector<std::string>{"from.email", "from.id"}}),
            "['from.email', 'from.id']");
  // A % with no directive after it stays as written.
  EXPECT_EQ(percent_format("100%", {}), "100%");
  // A directive with no argument left stays as written, and %d given text writes the text.
  EXPECT_EQ(percent_format("%s and %s", {"one"}), "one and %s");
  EXPECT_EQ(percent_format("%d", {"text"}), "text");
}

TEST(TraceTest, KindMessageAndNested) {
  try {
    try {
      throw ValueError("inner");
    } catch (...) {
      std::throw_with_nested(RuntimeError("outer"));
    }
  } catch (const std::exception& error) {
    // The outermost error comes first, each shown as its kind and message.
    EXPECT_EQ(trace_of(error), "RuntimeError: outer\nValueError: inner");
  }
  // KeyError quotes its key, and a standard exception outside the named kinds shows as Exception.
  EXPECT_EQ(trace_of(KeyError("test_id")), "KeyError: 'test_id'");
  EXPECT_EQ(trace_of(std::runtime_error("x")), "Exception: x");
}

TEST(LoggerTest, LineFormatAndThreshold) {
  // At the info threshold the debug call leaves no record.
  LogCapture capture(Level::kInfo);
  const Logger& logger = get_logger("veltrix_tester.test");
  logger.debug("hidden %s", "x");
  logger.info("KPI report written to %s", "out.json");
  // exception logs at ERROR level and appends the error's trace after a newline.
  logger.exception(ValueError("bad"), "Failed: %s", "step");
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "KPI report written to out.json");
  EXPECT_EQ(records[1].message, "Failed: step\nValueError: bad");
  // Each line holds the date, the time with milliseconds after a comma, the level in brackets, the
  // logger name and the message.
  const std::regex line(
      R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} \[INFO\] veltrix_tester\.test: KPI report written to out\.json\n)"
      R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} \[ERROR\] veltrix_tester\.test: Failed: step\nValueError: bad\n)");
  EXPECT_TRUE(std::regex_match(capture.text(), line)) << capture.text();
  // get_logger returns the same object for the same name.
  EXPECT_EQ(&get_logger("veltrix_tester.test"), &logger);
}

TEST(LoggerTest, CaptureSeesDebugAndFiltersByLogger) {
  // A capture made without a level records debug messages too.
  LogCapture capture;
  get_logger("a").debug("one");
  get_logger("b").warning("two");
  EXPECT_EQ(capture.messages("a"), std::vector<std::string>{"one"});
  // An empty logger name matches every logger, and the level argument excludes the debug record.
  EXPECT_EQ(capture.messages({}, Level::kWarning), std::vector<std::string>{"two"});
}

TEST(LoggerTest, ConcurrentRecordsStayWhole) {
  LogCapture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 100; ++i) get_logger("veltrix_tester.threads").info("t%d i%d", t, i);
    });
  }
  for (auto& thread : threads) thread.join();
  // 8 threads times 100 records each makes 800, and every record must arrive.
  EXPECT_EQ(capture.records().size(), 800u);
}

}  // namespace
}  // namespace veltrix_tester::logging
