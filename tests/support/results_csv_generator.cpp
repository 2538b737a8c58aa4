/*
 * Writes synthetic results CSVs for tests in two styles, each drawn from a fixed seed so that a
 * given row count repeats the same rows. The benchmark style passes plain cells to csv::Writer.
 * The edge-case style writes raw text with cells already quoted, mixed line ends, blank lines,
 * short rows and columns that turn to text late. write_results_csv picks the style and, for a
 * path, writes in binary mode and throws when the stream fails.
 */
#include "support/results_csv_generator.h"

#include <array>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "veltrix_tester/core/csv.h"

namespace veltrix_tester::testing {
namespace {

// The header shared by both styles; rows index it by position, so row[21] is latency_seconds and
// row[24] is error.
const std::vector<std::string> kColumns = {"test_id",
                                           "interaction",
                                           "repeat_iteration",
                                           "label",
                                           "bucket",
                                           "model_label",
                                           "user_message",
                                           "expected_message",
                                           "actual_message",
                                           "expected_sender",
                                           "actual_sender",
                                           "expected_tool_calls",
                                           "actual_tool_calls",
                                           "actual_parameters",
                                           "parameters_match",
                                           "tool_calls_match",
                                           "sender_match",
                                           "content_match",
                                           "guardrail_match",
                                           "groundedness_match",
                                           "overall_pass",
                                           "latency_seconds",
                                           "input_tokens",
                                           "output_tokens",
                                           "error"};

void write_benchmark_style(std::ostream& out, std::size_t rows) {
  csv::Writer writer(out);
  writer.write_row(kColumns);
  // Every percent, latency and token draw comes from this one generator, so adding, removing or
  // reordering a draw shifts every later row.
  std::mt19937_64 random(42);
  std::uniform_real_distribution<double> latency(0.2, 9.0);
  std::uniform_int_distribution<int> tokens(50, 4000);
  std::uniform_int_distribution<int> percent(0, 99);
  const std::array<const char*, 6> buckets = {"B1", "B2", "B3", "B4", "B5", ""};
  const std::array<const char*, 4> models = {"default", "gpt-4o", "gpt-4o-mini",
                                             "gpt-4.1-dialect-on"};
  const std::array<const char*, 4> agents = {"Triagem", "Suporte técnico", "Cobrança", ""};
  const std::size_t rows_per_group = 50;  // 20 groups per thousand rows
  std::vector<std::string> row(kColumns.size());
  for (std::size_t i = 0; i < rows; ++i) {
    // With 50 rows per group, row 123 falls in group 2: test_id T3, interaction 24.
    const std::size_t group = i / rows_per_group;
    const bool passed = percent(random) < 80;
    // A value is blank when a draw falls under blank_percent; otherwise a passed row says True and
    // a failed one flips a coin, so the number of draws varies from row to row.
    const auto verdict = [&](int blank_percent) -> std::string {
      if (percent(random) < blank_percent) return "";
      return passed || percent(random) < 50 ? "True" : "False";
    };
    row[0] = "T" + std::to_string(group + 1);
    row[1] = std::to_string(i % rows_per_group + 1);
    row[2] = "1";
    row[3] = "Grupo de atenção " + std::to_string(group % 997);
    row[4] = buckets[group % buckets.size()];
    // The model changes every 7 rows: row 123 takes index 17 % 4 = 1, gpt-4o.
    row[5] = models[(i / 7) % models.size()];
    row[6] = "Olá, preciso de ajuda com o pedido " + std::to_string(i) + ", pode ver?";
    row[7] = "Claro! Vou verificar o pedido \"" + std::to_string(i) + "\".";
    // row[7] is set first, so a passing row's actual message equals this row's expected one.
    row[8] = passed ? row[7] : "Desculpe, não entendi.\nPode repetir?";
    // group % 3 picks only the first three agents, so expected_sender is never the empty fourth;
    // actual_sender can be, and it moves by one on a failed row.
    row[9] = agents[group % 3];
    row[10] = agents[(i + (passed ? 0 : 1)) % agents.size()];
    row[11] = "['buscar_pedido']";
    row[12] = passed ? "['buscar_pedido']" : "[]";
    row[13] = "{'pedido': '" + std::to_string(i) + "'}";
    row[14] = verdict(40);
    row[15] = verdict(10);
    row[16] = verdict(0);
    row[17] = verdict(0);
    row[18] = verdict(70);
    row[19] = verdict(90);
    row[20] = passed ? "True" : "False";
    row[21] = std::to_string(latency(random));
    row[22] = std::to_string(tokens(random));
    row[23] = std::to_string(tokens(random) / 10);
    row[24] = percent(random) < 2 ? "Read timed out. (read timeout=60)" : "";
    writer.write_row(row);
  }
}

// Cells are written as they stand: the caller quotes them where the row needs it.
void write_edge_case_style(std::ostream& out, std::size_t rows) {
  std::mt19937_64 random(7);
  std::uniform_int_distribution<int> percent(0, 99);
  std::uniform_int_distribution<int> tokens(0, 5000);
  const std::array<const char*, 3> line_ends = {"\n", "\r\n", "\r"};
  const std::array<const char*, 5> blank_lines = {"", " ", "\t \t", "   ", ""};
  const std::array<const char*, 7> buckets = {"B1", "B2", "B3", "B4", "B5", "B1 ", "  "};
  const std::array<const char*, 6> models = {"default", "gpt-4o",  "",
                                             "nan",     "Default", "gpt-4.1-dialect-on"};
  const std::array<const char*, 5> agents = {"Triagem", "Ágil", "", "0", "\"Suporte, 2\""};
  const std::size_t rows_per_group = 40;

  // The header is written raw after a three-byte prefix, joined by commas and ended with CR LF,
  // whatever line ends the rows use.
  out << "\xEF\xBB\xBF";
  for (std::size_t i = 0; i < kColumns.size(); ++i) out << (i > 0 ? "," : "") << kColumns[i];
  out << "\r\n";

  std::vector<std::string> row(kColumns.size());
  for (std::size_t i = 0; i < rows; ++i) {
    const std::size_t group = i / rows_per_group;
    // Line ends rotate every five rows: rows 0-4 end with LF, rows 5-9 with CR LF, rows 10-14 with
    // CR, and then the cycle repeats.
    const char* line_end = line_ends[(i / 5) % line_ends.size()];
    // A blank or whitespace-only line comes before each row where i % 13 == 7: row 7 gets just a
    // line end, row 20 a single space.
    if (i % 13 == 7) out << blank_lines[(i / 13) % blank_lines.size()] << line_end;
    const bool passed = percent(random) < 70;
    const auto verdict = [&](int blank_percent) -> std::string {
      if (percent(random) < blank_percent) return "";
      const bool value = passed || percent(random) < 40;
      if (percent(random) < 5) return value ? "\"True\"" : "\"False\"";
      return value ? "True" : "False";
    };
    // Numeric ids first, text ids later: the column turns to text late in the file.
    if (i % 101 == 5) {
      row[0] = i % 2 == 0 ? "" : "\"\"";
    } else if (i < rows / 3) {
      row[0] = std::to_string(group + 1);
    } else {
      row[0] = (i % 11 == 0 ? "\"T" : "T") + std::to_string(group + 1) + (i % 11 == 0 ? "\"" : "");
    }
    row[1] = std::to_string(i % rows_per_group + 1);
    row[2] = i % 17 == 0 ? "" : "1";
    // Label forms: a quoted comma, a quoted LF, doubled quotes inside quotes, text after a closing
    // quote, empty, a quoted empty, a quoted CR LF, nan only in the last fifth, and plain text.
    switch (percent(random) % 9) {
      case 0:
        row[3] = "\"Grupo, " + std::to_string(group % 31) + "\"";
        break;
      case 1:
        row[3] = "\"Grupo\n" + std::to_string(group % 31) + "\"";
        break;
      case 2:
        row[3] = "\"Grupo \"\"" + std::to_string(group % 31) + "\"\"\"";
        break;
      case 3:
        row[3] = "\"Grupo\"" + std::to_string(group % 31);
        break;
      case 4:
        row[3] = "";
        break;
      case 5:
        row[3] = "\"\"";
        break;
      case 6:
        row[3] = "\"Grupo\r\n" + std::to_string(group % 31) + "\"";
        break;
      case 7:
        row[3] = i > rows * 4 / 5 ? "nan" : "Grupo de atenção";
        break;
      default:
        row[3] = "Grupo " + std::to_string(group % 31);
        break;
    }
    row[4] = i % 50 == 0 ? "" : buckets[group % buckets.size()];
    row[5] = models[(i / 7) % models.size()];
    // The user message holds quoted text that itself looks like more rows: line ends, a quoted id,
    // a verdict and commas.
    row[6] = "\"Olá, pedido " + std::to_string(i) + "\n\"\"T9\"\",True\n,,,\r\n\"";
    row[7] = "say \"hi\" " + std::to_string(i % 10);
    row[8] = passed ? "ok" : "\"Desculpe,\rnão entendi\"";
    row[9] = agents[group % 3];
    row[10] = agents[(i + (passed ? 0 : 1)) % agents.size()];
    row[11] = "\"['buscar_pedido', 'x']\"";
    row[12] = passed ? "['buscar_pedido']" : "[]";
    row[13] = "\"{'pedido': \"\"" + std::to_string(i) + "\"\"}\"";
    row[14] = verdict(40);
    row[15] = verdict(10);
    row[16] = verdict(0);
    // Single changes of spelling make a column turn to text late: with 700 rows, row 600 has
    // lowercase true in content_match and row 697 has uppercase TRUE in groundedness_match.
    row[17] = i == rows - rows / 7 ? "true" : verdict(0);  // turns to text near the end
    row[18] = verdict(70);
    row[19] = i == rows - 3 ? "TRUE" : verdict(90);
    row[20] = percent(random) < 3 ? "" : (passed ? "True" : "False");
    // Both draws happen before the branch, even on nan rows, so the random sequence stays the same
    // whichever form is chosen.
    const int latency_form = percent(random);
    const double seconds = static_cast<double>(tokens(random)) / 512.0;
    // With 1000 tokens, seconds is 1.953125, and the forms give blank, 1, +1.953125E+00,
    // "0.001953", 0.125 or 1.953125.
    if (row[5] == "nan" || latency_form < 6) {  // the "nan" model has no latency
      row[21] = "";
    } else if (latency_form < 20) {
      row[21] = std::to_string(static_cast<int>(seconds));
    } else if (latency_form < 25) {
      row[21] = "+" + std::to_string(seconds) + "E+00";
    } else if (latency_form < 30) {
      row[21] = "\"" + std::to_string(seconds / 1000.0) + "\"";
    } else if (latency_form < 33) {
      row[21] = "0.125";
    } else {
      row[21] = std::to_string(seconds);
    }
    row[22] = percent(random) < 4 ? "" : std::to_string(tokens(random));
    const int output = tokens(random) / 10;
    row[23] = i % 23 == 0 ? "+" + std::to_string(output) : std::to_string(output);
    row[24] = percent(random) < 2 ? "\"Read timed out. (read timeout=60)\"" : "";
    // Some rows stop early: the cells they leave out are missing.
    std::size_t fields = kColumns.size();
    // Rows where i % 31 == 3 stop after latency_seconds (22 cells), and rows where i % 37 == 4
    // leave out only error (24 cells); the second test decides when both hold.
    if (i % 31 == 3) fields = 22;
    if (i % 37 == 4) fields = 24;
    for (std::size_t f = 0; f < fields; ++f) out << (f > 0 ? "," : "") << row[f];
    out << line_end;
  }
}

}  // namespace

void write_results_csv(std::ostream& out, std::size_t rows, ResultsCsvStyle style) {
  if (style == ResultsCsvStyle::kBenchmark) {
    write_benchmark_style(out, rows);
  } else {
    write_edge_case_style(out, rows);
  }
}

void write_results_csv(const std::filesystem::path& path, std::size_t rows, ResultsCsvStyle style) {
  // Binary mode writes the chosen line ends byte for byte.
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  write_results_csv(file, rows, style);
  file.flush();
  // A failed open leaves the stream failed as well, so this one check also covers a file that
  // could not be created.
  if (!file) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace veltrix_tester::testing
