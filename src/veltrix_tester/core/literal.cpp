/*
 * Reads one literal in a Python-like notation into a Json value with a recursive-descent Reader
 * that walks a string_view with a single cursor. read_value looks at the next character and hands
 * off to the reader for lists, tuples, maps, signed values, numbers, texts or names, and each of
 * these moves pos_ past what it consumed. Any rejection throws the file-local NotALiteral, which
 * read turns into nullopt, so a partly built value is never returned. Integers beyond 64 bits
 * travel as binary values holding their decimal text until settled() turns them into strings where
 * they are stored or returned.
 */
#include "veltrix_tester/core/literal.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "veltrix_tester/core/text.h"

namespace veltrix_tester::literal {
namespace {

// Each nested list, tuple, map or sign adds one level, so "-[-[1]]" is four levels deep; past 200
// the text is rejected instead of recursing further.
constexpr int kMaxDepth = 200;
// Longest integer accepted, in digits (after underscores are dropped): converting longer ones
// would cost time out of proportion to any header setting.
constexpr std::size_t kMaxIntegerDigits = 4300;

// Thrown inside the reader when the text is not a literal; never leaves this file.
struct NotALiteral {};

// Holds the text and the cursor. read_all is the only public call, and one Reader reads its text
// once.
class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  // settled applies here too, so a big integer at the top level comes back as its decimal text.
  // Anything other than white space or comments after the value fails the whole text, for example
  // "1 2".
  Json read_all() {
    Json value = settled(read_value(0));
    skip_space();
    if (pos_ != s_.size()) throw NotALiteral{};
    return value;
  }

 private:
  bool at_end() const { return pos_ >= s_.size(); }
  // Past the end this returns '\0', so lookahead never indexes out of range, and no expected
  // character ever matches it.
  char peek(std::size_t ahead = 0) const {
    return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : '\0';
  }

  void skip_space() {
    while (!at_end()) {
      const char c = peek();
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') {
        ++pos_;
      } else if (c == '\\' && (peek(1) == '\n' || (peek(1) == '\r' && peek(2) == '\n'))) {
        pos_ += peek(1) == '\n' ? 2 : 3;  // explicit line joining
      } else if (c == '#') {
        while (!at_end() && peek() != '\n') ++pos_;
      } else {
        break;
      }
    }
  }

  void expect(char c) {
    skip_space();
    if (peek() != c) throw NotALiteral{};
    ++pos_;
  }

  Json read_value(int depth) {
    if (depth > kMaxDepth) throw NotALiteral{};
    skip_space();
    if (at_end()) throw NotALiteral{};
    const char c = peek();
    if (c == '[') return read_sequence(depth, ']');
    if (c == '(') return read_tuple(depth);
    if (c == '{') return read_map(depth);
    // The sign is handled before the number, so "-5" reaches read_signed and "5" reaches
    // read_number.
    if (c == '+' || c == '-') return read_signed(depth);
    // A leading '.' starts a number only when a digit follows, as in ".5"; a bare "." is rejected
    // below.
    if (std::isdigit(static_cast<unsigned char>(c)) != 0 ||
        (c == '.' && std::isdigit(static_cast<unsigned char>(peek(1))) != 0)) {
      return read_number();
    }
    if (is_string_start()) return read_strings();
    // Only True, False and None are accepted; any other name fails in read_name.
    if (std::isalpha(static_cast<unsigned char>(c)) != 0 || c == '_') return read_name();
    throw NotALiteral{};
  }

  // The sign applies to whatever value follows, read one level deeper. So "-(5)" gives -5, because
  // (5) is just 5, and "-(-5)" gives 5. Texts, lists, maps, None and booleans under a sign are
  // rejected.
  Json read_signed(int depth) {
    const bool negative = peek() == '-';
    ++pos_;
    skip_space();
    // Two signs written in a row, as in "--5" or "+-5", fail. A second sign is still allowed once
    // a parenthesis stands between them.
    if (peek() == '+' || peek() == '-') throw NotALiteral{};  // one sign only
    Json operand = read_value(depth + 1);
    if (operand.is_binary()) {  // an integer beyond 64 bits: the sign goes onto its text
      if (!negative) return operand;
      const std::string digits = big_text(operand);
      // Negating an already negative big text strips its '-': "-(-18446744073709551616)" ends as
      // "18446744073709551616".
      return big_integer(digits[0] == '-' ? digits.substr(1) : "-" + digits);
    }
    if (!operand.is_number() || operand.is_boolean()) throw NotALiteral{};
    if (!negative) return operand;
    if (operand.is_number_float()) return -operand.get<double>();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    // 2**63 is 9223372036854775808.
    constexpr auto kMinMagnitude = static_cast<std::uint64_t>(1) << 63;  // of kMin
    if (operand.is_number_unsigned()) {
      const auto magnitude = operand.get<std::uint64_t>();
      // 9223372036854775809 negated is below the int64 range, so it becomes the text
      // "-9223372036854775809". Exactly 2**63 negated is kMin, which still fits.
      if (magnitude > kMinMagnitude) return big_integer("-" + std::to_string(magnitude));
      if (magnitude == kMinMagnitude) return kMin;
      return -static_cast<std::int64_t>(magnitude);
    }
    const auto value = operand.get<std::int64_t>();
    if (value == kMin) return kMinMagnitude;  // -(-2**63) is 2**63, which only unsigned holds
    return -value;
  }

  // An integer beyond the 64-bit range travels as its decimal text in a binary value, so that a
  // sign may still apply to it, and ends as that text (settled) once it is placed.
  static Json big_integer(const std::string& decimal) {
    // The binary type marks the value as a number still waiting for a sign, which keeps it apart
    // from a quoted text that read_signed must reject.
    return Json::binary(std::vector<std::uint8_t>(decimal.begin(), decimal.end()));
  }
  static std::string big_text(const Json& value) {
    const auto& bytes = value.get_binary();
    return std::string(bytes.begin(), bytes.end());
  }
  static Json settled(Json value) {
    if (value.is_binary()) return big_text(value);
    return value;
  }

  // A trailing comma is accepted: "[1,]" is [1]. "[,]" fails, because read_value meets the ','.
  Json read_sequence(int depth, char close) {
    ++pos_;  // opening bracket
    Json items = Json::array();
    skip_space();
    if (peek() == close) {
      ++pos_;
      return items;
    }
    for (;;) {
      items.push_back(settled(read_value(depth + 1)));
      skip_space();
      if (peek() == ',') {
        ++pos_;
        skip_space();
        if (peek() == close) {
          ++pos_;
          return items;
        }
        continue;
      }
      if (peek() == close) {
        ++pos_;
        return items;
      }
      throw NotALiteral{};
    }
  }

  // A parenthesised value is a tuple only with a comma (or when empty); (x) is just x.
  Json read_tuple(int depth) {
    ++pos_;
    skip_space();
    if (peek() == ')') {
      ++pos_;
      return Json::array();
    }
    // first is not settled yet because (x) returns x unchanged. A sign outside can then still
    // apply, as in "-(18446744073709551616)".
    Json first = read_value(depth + 1);
    skip_space();
    if (peek() == ')') {
      ++pos_;
      return first;
    }
    if (peek() != ',') throw NotALiteral{};
    ++pos_;
    // One comma is enough to make a tuple: "(1,)" is a one-element array.
    Json items = Json::array({settled(std::move(first))});
    for (;;) {
      skip_space();
      if (peek() == ')') {
        ++pos_;
        return items;
      }
      items.push_back(settled(read_value(depth + 1)));
      skip_space();
      if (peek() == ',') {
        ++pos_;
      } else if (peek() != ')') {
        throw NotALiteral{};
      }
    }
  }

  Json read_map(int depth) {
    ++pos_;
    Json map = Json::object();
    skip_space();
    if (peek() == '}') {
      ++pos_;
      return map;
    }
    for (;;) {
      // Keys come from read_value, so texts, numbers, True and None are all accepted as keys.
      const Json key = settled(read_value(depth + 1));
      // A hashable key is a scalar; lists and maps are not keys, and a set is not a literal.
      if (key.is_array() || key.is_object()) throw NotALiteral{};
      expect(':');
      Json value = settled(read_value(depth + 1));
      // Assigning through operator[] means a key that recurs replaces the earlier value. So does a
      // key whose plain text equals an earlier text key.
      map[key.is_string() ? key.get<std::string>() : text::plain_text(key)] = std::move(value);
      skip_space();
      if (peek() == ',') {
        ++pos_;
        skip_space();
        if (peek() == '}') {
          ++pos_;
          return map;
        }
        continue;
      }
      if (peek() == '}') {
        ++pos_;
        return map;
      }
      throw NotALiteral{};
    }
  }

  Json read_name() {
    const std::size_t start = pos_;
    // The whole identifier is read first, so "Truex" fails instead of matching True.
    while (!at_end() && (std::isalnum(static_cast<unsigned char>(peek())) != 0 || peek() == '_')) {
      ++pos_;
    }
    const std::string_view name = s_.substr(start, pos_ - start);
    if (name == "True") return true;
    if (name == "False") return false;
    if (name == "None") return nullptr;
    throw NotALiteral{};
  }

  // The token takes in letters, digits, dots and underscores, and a sign only right after e or E.
  // So "1e-5" is one token, while "1-2" stops at the '-' and then fails in read_all. The character
  // before a sign always exists, because the token starts at a digit or a '.'.
  Json read_number() {
    const std::size_t start = pos_;
    while (!at_end() &&
           (std::isalnum(static_cast<unsigned char>(peek())) != 0 || peek() == '_' ||
            peek() == '.' ||
            ((peek() == '+' || peek() == '-') && (s_[pos_ - 1] == 'e' || s_[pos_ - 1] == 'E')))) {
      ++pos_;
    }
    std::string token(s_.substr(start, pos_ - start));
    // Underscores may only stand between digits.
    for (std::size_t i = 0; i < token.size(); ++i) {
      // isxdigit is used for every base, so "1_000" and "0xFF_FF" pass, while "1__0" and "1_"
      // fail.
      if (token[i] == '_' && (i == 0 || i + 1 == token.size() ||
                              std::isxdigit(static_cast<unsigned char>(token[i - 1])) == 0 ||
                              std::isxdigit(static_cast<unsigned char>(token[i + 1])) == 0)) {
        if (!(i == 1 && token[0] == '0')) throw NotALiteral{};
      }
    }
    std::erase(token, '_');
    // The prefix picks the base, and from_chars then rejects digits that do not belong to it, such
    // as '9' in "0o9".
    if (token.size() > 1 && token[0] == '0' &&
        (token[1] == 'x' || token[1] == 'X' || token[1] == 'o' || token[1] == 'O' ||
         token[1] == 'b' || token[1] == 'B')) {
      const int base = (token[1] == 'x' || token[1] == 'X')   ? 16
                       : (token[1] == 'o' || token[1] == 'O') ? 8
                                                              : 2;
      return parse_integer(token.substr(2), base);
    }
    // "1e5" and ".5" are reals. Hex digits such as the 'e' in "0x1e" never get here, since
    // prefixed integers have already returned.
    const bool is_real = token.find_first_of(".eE") != std::string::npos;
    if (!is_real) {
      // Decimal integers other than zero have no leading zeros.
      if (token.size() > 1 && token[0] == '0' &&
          token.find_first_not_of('0') != std::string::npos) {
        throw NotALiteral{};
      }
      return parse_integer(token, 10);
    }
    for (const char c : token) {
      if (std::isdigit(static_cast<unsigned char>(c)) == 0 && c != '.' && c != 'e' && c != 'E' &&
          c != '+' && c != '-') {
        throw NotALiteral{};  // complex numbers (1j) and stray letters
      }
    }
    char* end = nullptr;
    // strtod must consume the whole token; "1.2.3" stops at the second dot and fails the end
    // check.
    const double value = std::strtod(token.c_str(), &end);
    if (end != token.c_str() + token.size()) throw NotALiteral{};
    return value;
  }

  static Json parse_integer(const std::string& digits, int base) {
    // An empty digit string, as left by "0x" alone, fails here. So does a very long one, before
    // any work is done on it.
    if (digits.empty() || digits.size() > kMaxIntegerDigits) throw NotALiteral{};
    std::uint64_t value = 0;
    const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
    // On overflow, decimal_text checks every digit again and builds the exact value. For example,
    // "18446744073709551616" (2**64) stays that text.
    if (result.ec == std::errc::result_out_of_range) {
      return big_integer(decimal_text(digits, base));  // exact, never rounded to a real
    }
    if (result.ec != std::errc() || result.ptr != digits.data() + digits.size()) {
      throw NotALiteral{};
    }
    // Values that fit int64 become signed. Only 2**63 through 2**64-1 stay unsigned.
    if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(value);
    }
    return value;
  }

  // The decimal text of the integer written with `digits` in `base` (any size).
  static std::string decimal_text(const std::string& digits, int base) {
    // Each digit multiplies the whole number by base and adds itself, carried through base-10**9
    // limbs. For "1F" in base 16, the limb becomes 1, then 1*16+15 = 31.
    constexpr std::uint32_t kLimb = 1000000000;  // little-endian limbs of nine decimal digits
    std::vector<std::uint32_t> limbs{0};
    for (const char c : digits) {
      const int d = std::isdigit(static_cast<unsigned char>(c)) != 0
                        ? c - '0'
                        : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
      // Punctuation or letters past the base give a d outside 0..base-1 and are rejected.
      if (d < 0 || d >= base) throw NotALiteral{};
      std::uint64_t carry = static_cast<std::uint64_t>(d);
      for (std::uint32_t& limb : limbs) {
        const std::uint64_t next =
            static_cast<std::uint64_t>(limb) * static_cast<std::uint64_t>(base) + carry;
        limb = static_cast<std::uint32_t>(next % kLimb);
        carry = next / kLimb;
      }
      while (carry > 0) {
        limbs.push_back(static_cast<std::uint32_t>(carry % kLimb));
        carry /= kLimb;
      }
    }
    // The top limb is written unpadded and every lower limb is padded to nine digits; limbs {5, 1}
    // give "1000000005".
    std::string out = std::to_string(limbs.back());
    for (auto it = limbs.rbegin() + 1; it != limbs.rend(); ++it) {
      const std::string part = std::to_string(*it);
      out.append(9 - part.size(), '0');
      out += part;
    }
    return out;
  }

  // Up to two prefix letters may stand before the quote, as in rb'..' or u"..". b and f are
  // recognized here so that read_one_string can reject them.
  bool is_string_start() const {
    std::size_t i = 0;
    while (i < 2 && std::string_view("rRuUbBfF").find(peek(i)) != std::string_view::npos) ++i;
    return peek(i) == '\'' || peek(i) == '"';
  }

  // Adjacent texts are joined into one: 'a' "b" is 'ab'.
  Json read_strings() {
    std::string joined;
    do {
      joined += read_one_string();
      skip_space();
    } while (!at_end() && is_string_start());
    return joined;
  }

  std::string read_one_string() {
    bool raw = false;
    // is_string_start has already made sure a quote follows within two characters, so this loop
    // ends.
    while (peek() != '\'' && peek() != '"') {
      const char p = static_cast<char>(std::tolower(static_cast<unsigned char>(peek())));
      if (p == 'b' || p == 'f') throw NotALiteral{};  // bytes and formatted texts
      if (p == 'r') raw = true;
      ++pos_;
    }
    const char quote = peek();
    // "''" is an empty text rather than the start of a triple quote, because the third character
    // is not a quote.
    const bool triple = peek(1) == quote && peek(2) == quote;
    pos_ += triple ? 3 : 1;
    std::string out;
    for (;;) {
      if (at_end()) throw NotALiteral{};
      const char c = peek();
      // Inside a triple-quoted text, a lone quote or a pair of quotes is kept as text.
      if (c == quote && (!triple || (peek(1) == quote && peek(2) == quote))) {
        pos_ += triple ? 3 : 1;
        return out;
      }
      // A single-quoted text spans lines only through a backslash before the line feed, which
      // read_escape drops.
      if (!triple && c == '\n') throw NotALiteral{};
      if (c == '\\') {
        // A raw text keeps the backslash and the character after it. So r'\'' holds a backslash
        // and a quote, and the escaped quote does not end the text.
        if (raw) {
          out += c;
          ++pos_;
          if (!at_end()) out += s_[pos_++];
          continue;
        }
        ++pos_;
        read_escape(out);
        continue;
      }
      out += c;
      ++pos_;
    }
  }

  void read_escape(std::string& out) {
    if (at_end()) throw NotALiteral{};
    const char e = s_[pos_++];
    switch (e) {
      case '\n':
        return;
      case '\\':
        out += '\\';
        return;
      case '\'':
        out += '\'';
        return;
      case '"':
        out += '"';
        return;
      case 'a':
        out += '\a';
        return;
      case 'b':
        out += '\b';
        return;
      case 'f':
        out += '\f';
        return;
      case 'n':
        out += '\n';
        return;
      case 'r':
        out += '\r';
        return;
      case 't':
        out += '\t';
        return;
      case 'v':
        out += '\v';
        return;
      case 'x':
        // Two hex digits give a code point up to 0xFF, appended through append_utf8.
        text::append_utf8(out, read_hex(2));
        return;
      case 'u':
        append_code_point(out, read_hex(4));
        return;
      case 'U':
        append_code_point(out, read_hex(8));
        return;
      default:
        break;
    }
    // Up to three octal digits are read: "\101" is 65, and the largest, "\777", is 511.
    if (e >= '0' && e <= '7') {
      unsigned value = static_cast<unsigned>(e - '0');
      for (int i = 0; i < 2 && peek() >= '0' && peek() <= '7'; ++i) {
        value = value * 8 + static_cast<unsigned>(s_[pos_++] - '0');
      }
      text::append_utf8(out, value);
      return;
    }
    // An unknown escape keeps its backslash.
    out += '\\';
    out += e;
  }

  static void append_code_point(std::string& out, char32_t cp) {
    // Only \U can exceed the range, since four hex digits top out at 0xFFFF.
    if (cp > 0x10FFFF) throw NotALiteral{};
    text::append_utf8(out, cp);
  }

  // Exactly `digits` hex digits are required, so "\x4" followed by a quote fails.
  char32_t read_hex(int digits) {
    char32_t value = 0;
    for (int i = 0; i < digits; ++i) {
      const char c = peek();
      if (std::isxdigit(static_cast<unsigned char>(c)) == 0) throw NotALiteral{};
      const int d = std::isdigit(static_cast<unsigned char>(c)) != 0
                        ? c - '0'
                        : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
      value = value * 16 + static_cast<char32_t>(d);
      ++pos_;
    }
    return value;
  }

  // This only borrows the caller's text, which outlives the Reader because read uses it within one
  // call.
  std::string_view s_;
  std::size_t pos_ = 0;
};

}  // namespace

// Only NotALiteral is caught; any other exception passes through to the caller.
std::optional<Json> read(std::string_view text) {
  try {
    return Reader(text).read_all();
  } catch (const NotALiteral&) {
    return std::nullopt;
  }
}

}  // namespace veltrix_tester::literal
