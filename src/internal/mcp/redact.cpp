/*
 * Reads JSON text by recursive descent and writes it to a second buffer, leaving out members whose
 * key is judged secret. Value looks at the first character and passes objects and arrays to Object
 * and Array, which call back into it, while SkipValue moves over a dropped member without writing.
 * All of them share one read position and one output buffer, and each leaves the position just
 * past what it consumed. A failure travels up through TRY to Run, so partly written output is
 * never handed back.
 */
#include "internal/mcp/redact.h"

#include "base/json.h"
#include "internal/redact/redact.h"

namespace zentora::mcp {
namespace {

Error Redact(std::string_view what) { return Error::Text("redact: " + std::string(what)); }

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

class Filter {
 public:
  // The output is the input minus some bytes, so one reservation of the input's size is enough.
  // The input is held as a view and has to outlive the Filter.
  explicit Filter(std::string_view in) : in_(in) { out_.reserve(in.size()); }

  // Good for one run per Filter, because the output buffer is moved out at the end. Exactly one
  // value is accepted: "{} 1" fails on the 1.
  Result<std::string> Run() {
    TRY(Value());
    SkipSpace();
    if (pos_ < in_.size()) return Fail(Redact("trailing data after JSON value"));
    return std::move(out_);
  }

 private:
  bool AtEnd() const { return pos_ >= in_.size(); }
  // Does no bounds check, so AtEnd must be ruled out first.
  char Peek() const { return in_[pos_]; }

  void SkipSpace() {
    while (pos_ < in_.size() && IsSpace(in_[pos_])) ++pos_;
  }

  // The position after the string opening at pos_, or npos when it never closes.
  size_t StringEnd(size_t at) const {
    for (size_t i = at + 1; i < in_.size(); ++i) {
      // The character after a backslash is stepped over, so in "a\"b" the middle quote does not
      // end the string.
      if (in_[i] == '\\') {
        ++i;
      } else if (in_[i] == '"') {
        return i + 1;
      }
    }
    return std::string_view::npos;
  }

  // The end of a bare token (number or anything unvalidated).
  size_t TokenEnd(size_t at) const {
    size_t i = at;
    while (i < in_.size() && in_[i] != ',' && in_[i] != '}' && in_[i] != ']' && !IsSpace(in_[i])) ++i;
    // Equals the starting position when a delimiter stands there at once, which callers take to
    // mean that no value was found.
    return i;
  }

  Result<void> Value() {
    SkipSpace();
    if (AtEnd()) return Fail(Redact("unexpected end of JSON"));
    const char c = Peek();
    if (c == '"') {
      size_t end = StringEnd(pos_);
      if (end == std::string_view::npos) return Fail(Redact("unterminated string"));
      out_.append(in_.substr(pos_, end - pos_));
      pos_ = end;
      return Ok();
    }
    if (c == '{') return Object();
    if (c == '[') return Array();
    if (c == 't' || c == 'f' || c == 'n') {
      for (std::string_view literal : {"true", "false", "null"}) {
        // Only a prefix is compared, so "truex" copies true and leaves the x for the caller, which
        // then fails because it expects a separator or the end. Near the end of the input substr
        // comes back shorter and simply does not match.
        if (in_.substr(pos_, literal.size()) == literal && literal[0] == c) {
          out_.append(literal);
          pos_ += literal.size();
          return Ok();
        }
      }
      return Fail(Redact("invalid JSON literal"));
    }
    size_t end = TokenEnd(pos_);
    // Catches a trailing comma in a list: in "[1,]" the value after the comma starts at ']',
    // giving a token of length zero.
    if (end == pos_) return Fail(Redact("invalid JSON value"));
    out_.append(in_.substr(pos_, end - pos_));
    pos_ = end;
    return Ok();
  }

  Result<void> Object() {
    out_.push_back('{');
    ++pos_;
    SkipSpace();
    if (AtEnd()) return Fail(Redact("unexpected end of object"));
    // The empty object is settled before the loop, because the loop insists on a key. That is also
    // why {"a":1,} is refused after its comma.
    if (Peek() == '}') {
      out_.push_back('}');
      ++pos_;
      return Ok();
    }
    // Commas are written before a copied member, not when one is read. If the first of three
    // members is dropped, the second gets no comma and the third does, so the output stays well
    // formed.
    bool copied = false;
    while (true) {
      SkipSpace();
      if (AtEnd() || Peek() != '"') return Fail(Redact("expected object key"));
      size_t key_end = StringEnd(pos_);
      if (key_end == std::string_view::npos) return Fail(Redact("unterminated key"));
      std::string_view raw_key = in_.substr(pos_, key_end - pos_);
      pos_ = key_end;
      SkipSpace();
      if (AtEnd() || Peek() != ':') return Fail(Redact("expected ':'"));
      ++pos_;
      // Decided before anything of the member is written, so nothing has to be taken back. The
      // decoded key is only used for this test; the raw spelling is what gets copied.
      if (redact::IsSecretKey(DecodeKey(raw_key))) {
        TRY(SkipValue());
      } else {
        if (copied) out_.push_back(',');
        out_.append(raw_key);
        out_.push_back(':');
        TRY(Value());
        copied = true;
      }
      SkipSpace();
      if (AtEnd()) return Fail(Redact("unexpected end of object"));
      if (Peek() == ',') {
        ++pos_;
        continue;
      }
      if (Peek() == '}') {
        out_.push_back('}');
        ++pos_;
        return Ok();
      }
      return Fail(Redact("expected ',' or '}'"));
    }
  }

  Result<void> Array() {
    out_.push_back('[');
    ++pos_;
    SkipSpace();
    if (AtEnd()) return Fail(Redact("unexpected end of array"));
    if (Peek() == ']') {
      out_.push_back(']');
      ++pos_;
      return Ok();
    }
    while (true) {
      TRY(Value());
      SkipSpace();
      if (AtEnd()) return Fail(Redact("unexpected end of array"));
      if (Peek() == ',') {
        // Items are never dropped from a list, so its commas can be copied as they are read.
        out_.push_back(',');
        ++pos_;
        continue;
      }
      if (Peek() == ']') {
        out_.push_back(']');
        ++pos_;
        return Ok();
      }
      return Fail(Redact("expected ',' or ']'"));
    }
  }

  // Moves past one value without copying it; brackets are counted, not matched.
  Result<void> SkipValue() {
    SkipSpace();
    if (AtEnd()) return Fail(Redact("unexpected end of JSON"));
    const char c = Peek();
    if (c == '"') {
      size_t end = StringEnd(pos_);
      if (end == std::string_view::npos) return Fail(Redact("unterminated string"));
      pos_ = end;
      return Ok();
    }
    if (c == '{' || c == '[') {
      int depth = 0;
      while (pos_ < in_.size()) {
        const char b = in_[pos_];
        // Strings are passed over whole so that brackets inside them are not counted: in {"a":"}"}
        // the depth goes to 1, the quoted brace is ignored, and the last brace brings it back to
        // 0.
        if (b == '"') {
          size_t end = StringEnd(pos_);
          if (end == std::string_view::npos) return Fail(Redact("unterminated string"));
          pos_ = end;
          continue;
        }
        ++pos_;
        if (b == '{' || b == '[') {
          ++depth;
        } else if (b == '}' || b == ']') {
          if (--depth == 0) return Ok();
        }
      }
      return Fail(Redact("unbalanced JSON"));
    }
    size_t end = TokenEnd(pos_);
    if (end == pos_) return Fail(Redact("invalid JSON value"));
    pos_ = end;
    return Ok();
  }

  // The text of a raw key (quotes included); escapes resolved when present,
  // and a key whose escapes do not decode counts as empty.
  static std::string DecodeKey(std::string_view raw) {
    // The subtraction cannot wrap, since StringEnd returns at least two past the opening quote and
    // raw therefore holds both quotes.
    if (raw.find('\\') == std::string_view::npos) return std::string(raw.substr(1, raw.size() - 2));
    auto parsed = json::Parse(raw);
    if (!parsed || !parsed->is_string()) return {};
    return parsed->get<std::string>();
  }

  std::string_view in_;
  size_t pos_ = 0;
  std::string out_;
};

}  // namespace

Result<std::string> FilterSecretKeys(std::string_view input) { return Filter(input).Run(); }

}  // namespace zentora::mcp
