/*
 * Turns the decoder's English words into written text with figures, and turns written text back
 * into spoken words. Both directions rest on one table of number words, searched by word when
 * formatting and by value when reading back. Formatting cuts the text into tokens, opens
 * hyphenated numbers into parts, and at each token tries to read a number; a figure replaces the
 * tokens it covers, and otherwise the token stays a word. A third entry point counts the words at
 * the end of a live text that later words could still rewrite, so it has to change along with the
 * rules that look ahead in a number. No state is kept between calls.
 */
#include "text/english_transcript.h"

#include <cstdint>
#include <iterator>
#include <optional>
#include <set>

namespace halvora {
namespace {

// The kind decides what a word may combine with. "ten" counts as a teen because, like eleven to
// nineteen, it takes no unit after it. A unit is one digit, 0 to 9, which decimals() relies on
// when it turns the value into a character.
enum class Kind { kUnit, kTeen, kTens, kHundred, kScale };

// An ordinal carries the same value and kind as its cardinal, so "first" can close a number just
// where "one" could: "twenty first" is 20 + 1 with the ordinal flag set.
struct NumberWord {
  std::string_view word;
  int64_t value;
  Kind kind;
  bool ordinal;
};

// A value occurs at most once among the cardinals and once among the ordinals. spelled() returns
// the first match, so a second word for the same value would never be read back.
constexpr NumberWord kNumberWords[] = {
    {"zero", 0, Kind::kUnit, false},
    {"one", 1, Kind::kUnit, false},
    {"two", 2, Kind::kUnit, false},
    {"three", 3, Kind::kUnit, false},
    {"four", 4, Kind::kUnit, false},
    {"five", 5, Kind::kUnit, false},
    {"six", 6, Kind::kUnit, false},
    {"seven", 7, Kind::kUnit, false},
    {"eight", 8, Kind::kUnit, false},
    {"nine", 9, Kind::kUnit, false},
    {"ten", 10, Kind::kTeen, false},
    {"eleven", 11, Kind::kTeen, false},
    {"twelve", 12, Kind::kTeen, false},
    {"thirteen", 13, Kind::kTeen, false},
    {"fourteen", 14, Kind::kTeen, false},
    {"fifteen", 15, Kind::kTeen, false},
    {"sixteen", 16, Kind::kTeen, false},
    {"seventeen", 17, Kind::kTeen, false},
    {"eighteen", 18, Kind::kTeen, false},
    {"nineteen", 19, Kind::kTeen, false},
    {"twenty", 20, Kind::kTens, false},
    {"thirty", 30, Kind::kTens, false},
    {"forty", 40, Kind::kTens, false},
    {"fifty", 50, Kind::kTens, false},
    {"sixty", 60, Kind::kTens, false},
    {"seventy", 70, Kind::kTens, false},
    {"eighty", 80, Kind::kTens, false},
    {"ninety", 90, Kind::kTens, false},
    {"hundred", 100, Kind::kHundred, false},
    {"thousand", 1000, Kind::kScale, false},
    {"million", 1000000, Kind::kScale, false},
    {"billion", 1000000000, Kind::kScale, false},
    {"first", 1, Kind::kUnit, true},
    {"second", 2, Kind::kUnit, true},
    {"third", 3, Kind::kUnit, true},
    {"fourth", 4, Kind::kUnit, true},
    {"fifth", 5, Kind::kUnit, true},
    {"sixth", 6, Kind::kUnit, true},
    {"seventh", 7, Kind::kUnit, true},
    {"eighth", 8, Kind::kUnit, true},
    {"ninth", 9, Kind::kUnit, true},
    {"tenth", 10, Kind::kTeen, true},
    {"eleventh", 11, Kind::kTeen, true},
    {"twelfth", 12, Kind::kTeen, true},
    {"thirteenth", 13, Kind::kTeen, true},
    {"fourteenth", 14, Kind::kTeen, true},
    {"fifteenth", 15, Kind::kTeen, true},
    {"sixteenth", 16, Kind::kTeen, true},
    {"seventeenth", 17, Kind::kTeen, true},
    {"eighteenth", 18, Kind::kTeen, true},
    {"nineteenth", 19, Kind::kTeen, true},
    {"twentieth", 20, Kind::kTens, true},
    {"thirtieth", 30, Kind::kTens, true},
    {"fortieth", 40, Kind::kTens, true},
    {"fiftieth", 50, Kind::kTens, true},
    {"sixtieth", 60, Kind::kTens, true},
    {"seventieth", 70, Kind::kTens, true},
    {"eightieth", 80, Kind::kTens, true},
    {"ninetieth", 90, Kind::kTens, true},
    {"hundredth", 100, Kind::kHundred, true},
    {"thousandth", 1000, Kind::kScale, true},
    {"millionth", 1000000, Kind::kScale, true},
    {"billionth", 1000000000, Kind::kScale, true},
};

// The decades, as "the nineteen eighties" says them.
constexpr std::string_view kDecades[] = {"twenties", "thirties",  "forties",  "fifties",
                                         "sixties",  "seventies", "eighties", "nineties"};

// Words after which a figure stays a figure even below ten: units of measure
// in the model's vocabulary. Units of time ("three days") are not among
// them, as in newsroom style.
const std::set<std::string_view> kUnits = {
    "meter",     "meters",     "metre",      "metres",      "kilometer",  "kilometers",
    "kilometre", "kilometres", "centimeter", "centimeters", "millimeter", "millimeters",
    "km",        "mile",       "miles",      "mph",         "foot",       "feet",
    "inch",      "inches",     "yard",       "yards",       "acre",       "acres",
    "gram",      "grams",      "kilogram",   "kilograms",   "kilo",       "kilos",
    "pound",     "pounds",     "ounce",      "ounces",      "ton",        "tons",
    "tonne",     "tonnes",     "liter",      "liters",      "litre",      "litres",
    "gallon",    "gallons",    "degree",     "degrees",     "byte",       "bytes",
    "kilobyte",  "kilobytes",  "megabyte",   "megabytes",   "gigabyte",   "gigabytes",
    "cent",      "cents",      "euro",       "euros",       "yen"};

// A year stands after these without separators ("in 2026", "since 1999").
const std::set<std::string_view> kYearContext = {"in",   "since",  "until", "till",
                                                 "from", "during", "year",  "of"};

// The match is exact and in lower case. The pointer leads into the constant table, so it stays
// valid and callers need not copy the entry.
const NumberWord* lookUp(std::string_view word) {
  for (const NumberWord& n : kNumberWords) {
    if (n.word == word) return &n;
  }
  return nullptr;
}

// A comma goes before each digit that has a multiple of three digits left, itself included. For
// 12500 that is index 2, with 5 - 2 = 3 left: "12,500".
std::string grouped(int64_t value, bool separators) {
  std::string digits = std::to_string(value);
  if (!separators) return digits;
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// The last two digits are tested first, because 11 to 13 break the rule of the last digit: 111
// gives "th", while 101 gives "st".
std::string ordinalSuffix(int64_t value) {
  if (value % 100 >= 11 && value % 100 <= 13) return "th";
  switch (value % 10) {
    case 1:
      return "st";
    case 2:
      return "nd";
    case 3:
      return "rd";
    default:
      return "th";
  }
}

// Number words of the decoder's words from a position on. Every end is an
// index one past the last word taken.
class NumberReader {
 public:
  // Only a reference is kept, so the vector must outlive the reader and stay unchanged while it is
  // in use.
  explicit NumberReader(const std::vector<std::string>& words) : words_(words) {}

  struct Part {
    int64_t value = 0;
    size_t end = 0;
    bool ordinal = false;
    bool colloquial = false;  // "fifteen hundred": takes no scale after it
  };

  // "seven", "twelve", "forty", "forty two", "twenty first".
  std::optional<Part> below100(size_t i) const {
    // Tens take a following unit only when it is above zero: "twenty five" is 25 and ends two
    // words on, while "twenty zero" stops at 20. "hundred" or a scale word cannot start a number,
    // so it gives nothing.
    const NumberWord* n = at(i);
    if (n == nullptr) return std::nullopt;
    if (n->kind == Kind::kTens && !n->ordinal) {
      const NumberWord* unit = at(i + 1);
      if (unit != nullptr && unit->kind == Kind::kUnit && unit->value > 0) {
        return Part{n->value + unit->value, i + 2, unit->ordinal};
      }
    }
    if (n->kind == Kind::kTens || n->kind == Kind::kTeen || n->kind == Kind::kUnit) {
      return Part{n->value, i + 1, n->ordinal};
    }
    return std::nullopt;
  }

  // below100, or "<1 to 99> hundred [and] [below100]". Hundreds counted
  // above nine ("fifteen hundred", not "twenty hundred") are the spoken form
  // of a number in thousands.
  std::optional<Part> below1000(size_t i) const {
    // For "one hundred and five" the count is 1, the value 100, and the tail after "and" adds 5,
    // so 105 ends after four words. An ordinal ends a number at once, hence the early return for
    // "twenty first".
    std::optional<Part> count = below100(i);
    if (!count || count->ordinal) return count;
    const NumberWord* hundred = at(count->end);
    // Multiples of ten are refused as a count of hundreds, so "twenty hundred" reads as 20 and
    // leaves "hundred" alone. "twenty five hundred" is accepted as 2500 and marked colloquial.
    const bool counts = count->value >= 1 && (count->value < 10 || count->value % 10 != 0);
    if (hundred == nullptr || hundred->kind != Kind::kHundred || !counts) return count;
    Part part{count->value * 100, count->end + 1, hundred->ordinal, count->value >= 10};
    if (part.ordinal) return part;
    size_t rest = part.end;
    // The "and" is skipped only to look for a tail. Without one, part.end still points before it,
    // so "one hundred and" gives 100 and the "and" remains a word.
    if (is(rest, "and")) ++rest;
    std::optional<Part> tail = below100(rest);
    if (tail && tail->value > 0) {
      part.value += tail->value;
      part.end = tail->end;
      part.ordinal = tail->ordinal;
    }
    return part;
  }

  struct Cardinal : Part {
    // Set when the number is a count of millions or billions and nothing
    // more ("three million"): the count, and the index of the scale word.
    int64_t roundCount = 0;
    // Meaningful only when roundCount is above zero.
    size_t roundScaleAt = 0;
  };

  // Sums segments below 1000, each multiplied by the scale word after it. "twelve thousand five
  // hundred" is 12 * 1000, then 500 with no scale, which ends the loop at 12500. Scales must fall
  // from left to right. A scaled segment is at most 999, so the total stays below 10^12 and cannot
  // overflow.
  std::optional<Cardinal> cardinal(size_t i) const {
    std::optional<Part> segment = below1000(i);
    if (!segment) return std::nullopt;
    Cardinal number;
    int64_t lastScale = INT64_MAX;
    bool scaled = false;
    for (;;) {
      number.end = segment->end;
      const NumberWord* scale = at(number.end);
      // The last segment is added unscaled when no usable scale follows. A colloquial one such as
      // "fifteen hundred" takes no scale, and neither does zero.
      if (segment->ordinal || scale == nullptr || scale->kind != Kind::kScale ||
          scale->value >= lastScale || segment->colloquial || segment->value == 0) {
        number.value += segment->value;
        number.ordinal = segment->ordinal;
        return number;
      }
      const bool alone = !scaled;
      number.value += segment->value * scale->value;
      lastScale = scale->value;
      scaled = true;
      ++number.end;
      if (scale->ordinal) {
        number.ordinal = true;
        return number;
      }
      size_t next = number.end;
      if (is(next, "and")) ++next;
      std::optional<Part> more = below1000(next);
      // What follows the scale joins only if it can be a remainder. After "and" it must be below
      // 100: "one thousand and one" is 1001, but "one thousand and two hundred" stops at 1000.
      // number.end has not moved past the "and", so that word is left for the text.
      if (!more || more->colloquial || more->value == 0 ||
          (next != number.end && more->value >= 100)) {
        // Only a first scale with nothing after it counts as round, and only from a million up:
        // "three million" keeps the count 3, while "twelve thousand" is later written out as
        // 12,000.
        if (alone && scale->value >= 1000000) {
          number.roundCount = segment->value;
          number.roundScaleAt = number.end - 1;
        }
        return number;
      }
      segment = more;
    }
  }

  // "nineteen eighty four", "twenty twenty six", "nineteen oh five": a pair
  // that is a year. Only 17 to 20 lead a pair, so that counting ("eleven
  // twelve") stays counting.
  std::optional<Part> yearPair(size_t i) const {
    // "nineteen eighty four" gives 19 * 100 + 84 = 1984. A second half below ten needs "oh" before
    // it, so "nineteen five" is no pair.
    const NumberWord* century = at(i);
    if (century == nullptr || century->ordinal || century->value < 17 || century->value > 20) {
      return std::nullopt;
    }
    // If "twenty" already has a unit of its own it is not a century: "twenty five thirty" must
    // stay 25 and 30.
    if (century->kind == Kind::kTens && below100(i)->end != i + 1) return std::nullopt;
    if (is(i + 1, "oh")) {
      const NumberWord* unit = at(i + 2);
      if (unit == nullptr || unit->ordinal || unit->kind != Kind::kUnit || unit->value == 0) {
        return std::nullopt;
      }
      return Part{century->value * 100 + unit->value, i + 3, false};
    }
    std::optional<Part> rest = below100(i + 1);
    if (!rest || rest->ordinal || rest->value < 10) return std::nullopt;
    return Part{century->value * 100 + rest->value, rest->end, false};
  }

  // "nineteen eighties": the decade, or 0.
  int64_t decade(size_t i) const {
    // "eighties" has index 6, so "nineteen eighties" is 1900 + 20 + 60 = 1980. The smallest decade
    // is 1720, so 0 can stand for none.
    const NumberWord* century = at(i);
    if (century == nullptr || century->ordinal || century->value < 17 || century->value > 20 ||
        i + 1 >= words_.size()) {
      return 0;
    }
    for (size_t d = 0; d < std::size(kDecades); ++d) {
      if (words_[i + 1] == kDecades[d]) return century->value * 100 + 20 + 10 * int64_t(d);
    }
    return 0;
  }

  // "point five", "point one four": the digits, or empty.
  std::string decimals(size_t i, size_t& end) const {
    // Digits are kept as text so that leading zeros survive: "point oh one" gives "01". A teen or
    // tens word ends the run.
    std::string digits;
    if (!is(i, "point")) return digits;
    size_t j = i + 1;
    for (; j < words_.size(); ++j) {
      if (is(j, "oh")) {
        digits += '0';
        continue;
      }
      const NumberWord* n = at(j);
      if (n == nullptr || n->ordinal || n->kind != Kind::kUnit) break;
      digits += static_cast<char>('0' + n->value);
    }
    // end moves only when a digit was found. In "three point" it stays before "point", which is
    // then written as a word.
    if (!digits.empty()) end = j;
    return digits;
  }

  // This and at() accept an index past the last word and answer false or null, so the rules can
  // look ahead freely. word() does not check, so its callers must know the index is in range.
  bool is(size_t i, std::string_view word) const { return i < words_.size() && words_[i] == word; }
  const NumberWord* at(size_t i) const { return i < words_.size() ? lookUp(words_[i]) : nullptr; }
  const std::string& word(size_t i) const { return words_[i]; }
  size_t size() const { return words_.size(); }

 private:
  const std::vector<std::string>& words_;
};

struct Figure {
  std::string text;
  size_t end;
};

// The figure for the number that starts at word i, if it is written as one.
// `before` is the word before it, or empty.
std::optional<Figure> figureAt(const NumberReader& reader, size_t i, std::string_view before) {
  // The decade comes first, since cardinal() would read "nineteen eighties" as 19 and leave the
  // second word over.
  if (const int64_t decade = reader.decade(i)) return Figure{std::to_string(decade) + "s", i + 2};
  std::optional<NumberReader::Cardinal> number = reader.cardinal(i);
  if (!number) return std::nullopt;
  bool pair = false;
  // A year pair wins only when it takes more words than the plain number: "nineteen eighty four"
  // is 19 after one word but 1984 after three. The fresh Cardinal has no round count, so a year is
  // not written with a scale word.
  if (std::optional<NumberReader::Part> year = reader.yearPair(i);
      year && year->end > number->end) {
    number = NumberReader::Cardinal{};
    static_cast<NumberReader::Part&>(*number) = *year;
    pair = true;
  }
  size_t end = number->end;
  std::string text;
  bool decimal = false;
  if (!number->ordinal) {
    std::string digits = reader.decimals(end, end);
    if (!digits.empty()) {
      text = grouped(number->value, number->value >= 1000) + "." + digits;
      decimal = true;
      const NumberWord* scale = reader.at(end);
      // "two point five billion" becomes "2.5 billion". A thousand is not taken in, so "two point
      // five thousand" gives "2.5" and leaves "thousand" as a word.
      if (scale != nullptr && scale->kind == Kind::kScale && !scale->ordinal &&
          scale->value >= 1000000 && number->value < 1000) {
        text += " " + reader.word(end);
        ++end;
      }
    }
  }
  // Decimals take precedence because text already holds the whole figure by then.
  if (!decimal && number->roundCount > 0) {
    text = std::to_string(number->roundCount) + " " + reader.word(number->roundScaleAt);
  }

  const bool percent = !number->ordinal && reader.is(end, "percent");
  const bool dollars = !number->ordinal && (reader.is(end, "dollars") || reader.is(end, "dollar"));
  // The unit itself is not taken: end stays before it, and it is written as the next token. It
  // only makes a small number a figure, as in "5 meters".
  const bool unit = !number->ordinal && end < reader.size() && kUnits.count(reader.word(end)) > 0;
  // Returning nothing keeps numbers below ten as words, ordinals included: "three more", "the
  // first time". A decimal such as 0.5 is always a figure.
  if (!decimal && !percent && !dollars && !unit && number->value < 10) return std::nullopt;

  if (text.empty()) {
    // The context word alone is not enough. "in two thousand twenty six" gives 2026, but in "in
    // two thousand meters" the unit rules a year out and the figure is 2,000. A pair needs no
    // context word.
    const bool year =
        pair || (!number->ordinal && !percent && !dollars && !unit && number->value >= 1000 &&
                 number->value < 2100 && kYearContext.count(before) > 0);
    text = grouped(number->value, !year && number->value >= 1000);
    if (number->ordinal) text += ordinalSuffix(number->value);
  }
  if (percent) return Figure{text + "%", end + 1};
  if (dollars) {
    ++end;
    // "and fifty cents" after whole dollars: the cents as decimals.
    size_t cents = end;
    if (reader.is(cents, "and")) ++cents;
    // For "twenty five dollars and fifty cents" the count is 50 and the next word is "cents",
    // giving "$25.50". Five cents need the extra zero, ".05". If no cents follow, end stays just
    // after "dollars" and an "and" is left as a word. Decimals and round millions take no cents.
    std::optional<NumberReader::Part> count = reader.below100(cents);
    if (!decimal && number->roundCount == 0 && count && !count->ordinal &&
        (reader.is(count->end, "cents") || reader.is(count->end, "cent"))) {
      text += count->value < 10 ? ".0" : ".";
      text += std::to_string(count->value);
      end = count->end + 1;
    }
    return Figure{"$" + text, end};
  }
  return Figure{text, end};
}

// "twenty-five" is read as "twenty five"; a hyphenated word with anything
// but number words in it ("one-way") is one word.
std::vector<std::string> partsOf(const std::string& token) {
  // Gives at least one part for any token, which formatEnglish() needs to index by token. An empty
  // piece, as in "twenty-", is no number word, so the token comes back whole.
  std::vector<std::string> parts;
  size_t from = 0;
  for (;;) {
    const size_t hyphen = token.find('-', from);
    parts.push_back(token.substr(from, hyphen - from));
    if (lookUp(parts.back()) == nullptr) return {token};
    if (hyphen == std::string::npos) return parts;
    from = hyphen + 1;
  }
}

// Runs of white space count as one break, so no word is empty.
std::vector<std::string> splitWords(std::string_view text) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n')) ++i;
    size_t j = i;
    while (j < text.size() && text[j] != ' ' && text[j] != '\t' && text[j] != '\n') ++j;
    if (j > i) words.emplace_back(text.substr(i, j - i));
    i = j;
  }
  return words;
}

std::string capitalised(const std::string& word) {
  if (word == "i") return "I";
  for (const char* contraction : {"i'm", "i'll", "i've", "i'd"}) {
    if (word == contraction) {
      std::string upper = word;
      upper[0] = 'I';
      return upper;
    }
  }
  return word;
}

}  // namespace

// Walks the tokens from left to right. A figure jumps over the tokens it was read from, any other
// token is copied, and the pieces are joined with single spaces.
std::string formatEnglish(std::string_view words) {
  const std::vector<std::string> tokens = splitWords(words);
  // Besides keeping the text as it came, this return guarantees that out is not empty when its
  // first letter is raised at the end.
  if (tokens.empty()) return std::string(words);
  // The words as the rules read them, and where each token's words begin.
  std::vector<std::string> parts;
  // Maps a token's index to its first part. Figures end at part indexes, so this and tokenStart
  // are what bring them back to tokens.
  std::vector<size_t> firstPart;
  std::vector<bool> tokenStart;
  for (const std::string& token : tokens) {
    firstPart.push_back(parts.size());
    bool first = true;
    for (std::string& part : partsOf(token)) {
      parts.push_back(std::move(part));
      tokenStart.push_back(first);
      first = false;
    }
  }
  // A figure may end after the last part, so that index needs an entry too.
  tokenStart.push_back(true);
  const NumberReader reader(parts);

  std::string out;
  size_t token = 0;
  while (token < tokens.size()) {
    const size_t at = firstPart[token];
    // The context is the word as spoken, even when it has already been written as part of a
    // figure.
    std::string_view before = at > 0 ? std::string_view(parts[at - 1]) : std::string_view();
    std::optional<Figure> figure = figureAt(reader, at, before);
    std::string piece;
    size_t next = token + 1;
    // A figure is used only if it ends where a token begins. "ten-eleven" has two parts and the
    // figure 10 ends between them, so the token is kept whole instead of losing its second half.
    if (figure && tokenStart[figure->end]) {
      piece = figure->text;
      while (next < tokens.size() && firstPart[next] < figure->end) ++next;
    } else {
      piece = capitalised(tokens[token]);
    }
    if (!out.empty()) out += ' ';
    out += piece;
    token = next;
  }
  if (out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

// Counts backwards from the last word until one cannot belong to an open number. In "it costs
// twenty five dollars and" it takes "and", "dollars", "five" and "twenty", and stops at "costs":
// 4. Percent and units are not counted, since the figure rules look no further once they meet one.
size_t englishUnsettledTail(const std::vector<std::string>& words) {
  // As partsOf() reads it, without building the parts: every call of the
  // live text's stabiliser asks this of each settled word.
  const auto isNumber = [](std::string_view word) {
    for (;;) {
      const size_t hyphen = word.find('-');
      if (lookUp(word.substr(0, hyphen)) == nullptr) return false;
      if (hyphen == std::string_view::npos) return true;
      word.remove_prefix(hyphen + 1);
    }
  };
  size_t tail = 0;
  while (tail < words.size()) {
    const size_t i = words.size() - 1 - tail;
    const std::string& word = words[i];
    // "and" may bring cents after "dollar" as after "dollars", and "oh" is
    // a digit after "point" or another "oh" ("two point oh one").
    const std::string& previous = i > 0 ? words[i - 1] : word;
    // These words are held back only for what stands before them, so "bread and" holds nothing.
    // The first word has no predecessor; previous then refers to the word itself and i > 0 keeps
    // it from being used.
    const bool joins =
        i > 0 && (((word == "and" || word == "point" || word == "oh") &&
                   (isNumber(previous) || previous == "dollars" || previous == "dollar")) ||
                  (word == "oh" && (previous == "point" || previous == "oh")));
    if (!isNumber(word) && !joins && word != "dollars" && word != "dollar") break;
    ++tail;
  }
  return tail;
}

namespace {

void append(std::vector<std::string>& to, std::vector<std::string> words) {
  for (std::string& word : words) to.push_back(std::move(word));
}

// The reverse of lookUp(): the view is empty when no single word has the value, so callers first
// break a number into values found in the table.
std::string_view spelled(int64_t value, bool ordinal) {
  for (const NumberWord& n : kNumberWords) {
    if (n.value == value && n.ordinal == ordinal) return n.word;
  }
  return {};
}

// Expects a value from 0 to 999, and gives no words for 0 so that a remainder of nothing adds
// nothing. 984 becomes "nine hundred eighty four", with no "and".
std::vector<std::string> below1000Words(int64_t value) {
  std::vector<std::string> words;
  if (value >= 100) {
    words.emplace_back(spelled(value / 100, false));
    words.emplace_back("hundred");
    value %= 100;
  }
  if (value >= 20) {
    words.emplace_back(spelled(value / 10 * 10, false));
    value %= 10;
  }
  if (value > 0) words.emplace_back(spelled(value, false));
  return words;
}

std::vector<std::string> cardinalWords(int64_t value) {
  // Zero is spelled only when it is the whole number; 2000 must read "two thousand", not "two
  // thousand zero".
  if (value == 0) return {"zero"};
  std::vector<std::string> words;
  for (int64_t scale : {int64_t{1000000000}, int64_t{1000000}, int64_t{1000}}) {
    if (value >= scale) {
      // The count before a scale is spelled by the same method, since it can itself pass a
      // thousand when there are many billions. For 12500 the count is 12 and the remaining 500
      // goes to below1000Words().
      append(words, cardinalWords(value / scale));
      words.emplace_back(spelled(scale, false));
      value %= scale;
    }
  }
  append(words, below1000Words(value));
  return words;
}

std::vector<std::string> ordinalWords(int64_t value) {
  std::vector<std::string> words = cardinalWords(value);
  // Only the last word changes form: 21 is "twenty one" and becomes "twenty first", and 100
  // becomes "one hundredth".
  const NumberWord* last = lookUp(words.back());
  if (last != nullptr) words.back() = std::string(spelled(last->value, true));
  return words;
}

std::vector<std::string> yearWords(int64_t year) {
  // Years from 2000 to 2099 read as plain numbers, so 2026 is "two thousand twenty six". Others
  // split into two halves: 1984 is "nineteen eighty four", 1905 "nineteen oh five" and 1900
  // "nineteen hundred".
  if (year < 1100 || (year >= 2000 && year < 2100)) return cardinalWords(year);
  std::vector<std::string> words = cardinalWords(year / 100);
  if (year % 100 == 0) {
    words.emplace_back("hundred");
  } else if (year % 100 < 10) {
    words.emplace_back("oh");
    words.emplace_back(spelled(year % 100, false));
  } else {
    append(words, cardinalWords(year % 100));
  }
  return words;
}

// A figure as the formatter writes it: digits with separators in threes,
// then optional decimals. Sets the integer and the decimals' digits.
bool readFigure(std::string_view text, int64_t& value, std::string& decimals, bool& separated) {
  // The results are reset and then filled while reading, so they mean something only when the call
  // returns true.
  value = 0;
  decimals.clear();
  separated = false;
  size_t i = 0;
  size_t digits = 0;
  for (; i < text.size(); ++i) {
    if (text[i] == ',' && digits > 0) {
      separated = true;
      continue;
    }
    if (text[i] < '0' || text[i] > '9') break;
    // Fifteen digits at most keep the value far below the limit of int64_t. A longer run is no
    // figure and stays a word.
    if (++digits > 15) return false;
    value = value * 10 + (text[i] - '0');
  }
  if (digits == 0) return false;
  if (i < text.size() && text[i] == '.') {
    for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) decimals += text[i];
    if (decimals.empty()) return false;
  }
  // The whole text must have been used, so "4x4s" is not read as 4.
  return i == text.size();
}

std::vector<std::string> numberWords(int64_t value, const std::string& decimals) {
  std::vector<std::string> words = cardinalWords(value);
  if (!decimals.empty()) {
    words.emplace_back("point");
    // Decimals are said digit by digit, zeros included: 3.14 is "three point one four" and 2.01 is
    // "two point zero one".
    for (char digit : decimals) words.emplace_back(spelled(digit - '0', false));
  }
  return words;
}

}  // namespace

// Lowers A to Z, then tries each token as dollars, percent, a decade, an ordinal and a plain
// figure, in that order. A token that fits none is passed on as a word.
std::vector<std::string> englishSpokenWords(std::string_view text) {
  std::vector<std::string> tokens = splitWords(text);
  for (std::string& token : tokens) {
    for (char& c : token) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
  }
  std::vector<std::string> words;
  // Shared by all the attempts below, and overwritten by each one, so a branch may use them only
  // after its own readFigure() has succeeded.
  int64_t value = 0;
  std::string decimals;
  bool separated = false;
  for (size_t i = 0; i < tokens.size(); ++i) {
    std::string_view token = tokens[i];
    const bool hasScale =
        i + 1 < tokens.size() && (tokens[i + 1] == "million" || tokens[i + 1] == "billion");
    if (token.size() > 1 && token[0] == '$' &&
        readFigure(token.substr(1), value, decimals, separated)) {
      if (hasScale) {
        append(words, numberWords(value, decimals));
        // Steps over the scale word as well, so that "dollars" can follow it: "$2.5 billion" is
        // "two point five billion dollars".
        words.push_back(tokens[++i]);
        words.emplace_back("dollars");
      } else if (decimals.size() == 2) {
        append(words, cardinalWords(value));
        words.emplace_back(value == 1 ? "dollar" : "dollars");
        // Exactly two digits reach this point, so the number is 0 to 99, and "01" gives 1: "$1.01"
        // reads "one dollar and one cent".
        const int64_t cents = std::stoi(decimals);
        words.emplace_back("and");
        append(words, cardinalWords(cents));
        words.emplace_back(cents == 1 ? "cent" : "cents");
      } else {
        append(words, numberWords(value, decimals));
        // The singular is for exactly one: "$1" is "one dollar", but "$1.5" is "one point five
        // dollars".
        words.emplace_back(value == 1 && decimals.empty() ? "dollar" : "dollars");
      }
    } else if (token.size() > 1 && token.back() == '%' &&
               readFigure(token.substr(0, token.size() - 1), value, decimals, separated)) {
      append(words, numberWords(value, decimals));
      words.emplace_back("percent");
    } else if (token.size() == 5 && token.back() == 's' &&
               readFigure(token.substr(0, 4), value, decimals, separated) && decimals.empty() &&
               value % 10 == 0 && value % 100 >= 20) {
      append(words, cardinalWords(value / 100));
      std::string tens(spelled(value % 100, false));
      // "1980s" gives "nineteen", then "eighty" without its last letter plus "ies". The condition
      // above lets only 20 to 90 through, and each of those has a tens word ending in "y".
      words.push_back(tens.substr(0, tens.size() - 1) + "ies");
    } else if (token.size() > 2 &&
               readFigure(token.substr(0, token.size() - 2), value, decimals, separated) &&
               decimals.empty() && token.substr(token.size() - 2) == ordinalSuffix(value)) {
      // The suffix had to be the one the formatter would write: "21st" becomes "twenty first",
      // while "21th" stays as it is.
      append(words, ordinalWords(value));
    } else if (readFigure(token, value, decimals, separated)) {
      // The separator tells a count from a year: "1984" reads "nineteen eighty four", while
      // "1,984" reads "one thousand nine hundred eighty four".
      const bool year = !separated && decimals.empty() && value >= 1000 && value <= 9999;
      append(words, year ? yearWords(value) : numberWords(value, decimals));
    } else {
      words.emplace_back(token);
    }
  }
  return words;
}

}  // namespace halvora
