/*
 * Parses the value of an If header into lists of conditions by recursive descent. parseIfHeader
 * trims the text and peeks at its first token to choose between lists with resource tags and lists
 * without. Each parser below it takes a view of the remaining text and, on success, passes on what
 * it left unread, so the position lives in the views alone.
 */
#include "davserver/webdav/if.h"

namespace webdav {
namespace {

enum class Tok { kEnd, kError, kWord, kNot, kCodedURL, kETag, kChar };

// The views point into the header text and are valid only as long as it is; the parsers copy what
// they keep into strings.
struct Lexed {
  Tok kind;
  std::string_view text;  // word, URL or tag; the character for kChar
  std::string_view rest;
};

bool IsDelim(char c) {
  switch (c) {
    case '\t': case ' ': case '(': case ')': case '<': case '>': case '[': case ']':
      return true;
    default:
      return false;
  }
}

Lexed lex(std::string_view s) {
  while (!s.empty() && (s[0] == ' ' || s[0] == '\t')) s.remove_prefix(1);
  if (s.empty()) return {Tok::kEnd, {}, {}};
  size_t i = 0;
  while (i < s.size() && !IsDelim(s[i])) ++i;
  if (i > 0) {
    std::string_view word = s.substr(0, i);
    // Case matters: "not" is an ordinary word, and so is "Nota", because the whole run up to a
    // delimiter is compared.
    return {word == "Not" ? Tok::kNot : Tok::kWord, word, s.substr(i)};
  }
  char open = s[0];
  if (open == '<' || open == '[') {
    size_t j = s.find(open == '<' ? '>' : ']');
    if (j == std::string_view::npos) return {Tok::kError, {}, {}};
    // The text runs to the first closing bracket, without nesting: for "<a>b" j is 2, the text is
    // "a" and the rest is "b".
    return {open == '<' ? Tok::kCodedURL : Tok::kETag, s.substr(1, j - 1), s.substr(j + 1)};
  }
  return {Tok::kChar, s.substr(0, 1), s.substr(1)};
}

bool IsChar(const Lexed& t, char c) { return t.kind == Tok::kChar && t.text[0] == c; }

// Takes one condition with at most one "Not"; a second one falls to the default case and fails.
// Expects a fresh Condition, as it sets only the fields it finds.
bool parseCondition(std::string_view s, Condition* c, std::string_view* rest) {
  Lexed t = lex(s);
  if (t.kind == Tok::kNot) {
    c->Not = true;
    t = lex(t.rest);
  }
  switch (t.kind) {
    case Tok::kWord:
    case Tok::kCodedURL:
      c->Token = std::string(t.text);
      break;
    case Tok::kETag:
      c->ETag = std::string(t.text);
      break;
    default:
      return false;
  }
  *rest = t.rest;
  return true;
}

bool parseList(std::string_view s, ifList* l, std::string_view* rest) {
  Lexed t = lex(s);
  if (!IsChar(t, '(')) return false;
  s = t.rest;
  for (;;) {
    t = lex(s);
    if (IsChar(t, ')')) {
      // An empty list "()" is refused.
      if (l->conditions.empty()) return false;
      *rest = t.rest;
      return true;
    }
    Condition c;
    // The token in t was only a peek, so parseCondition reads it again from s.
    if (!parseCondition(s, &c, &s)) return false;
    l->conditions.push_back(std::move(c));
  }
}

bool parseNoTagLists(std::string_view s, std::vector<ifList>* out) {
  for (;;) {
    ifList l;
    if (!parseList(s, &l, &s)) return false;
    out->push_back(std::move(l));
    // Relies on the caller having trimmed the end: trailing blanks would start another list and
    // fail.
    if (s.empty()) return true;
  }
}

bool parseTaggedLists(std::string_view s, std::vector<ifList>* out) {
  std::string tag;
  int count = 0;
  for (bool first = true;; first = false) {
    Lexed t = lex(s);
    if (t.kind == Tok::kCodedURL) {
      // A tag needs at least one list before the next tag: "<a> <b> (x)" fails, while "<a> (x) (y)
      // <b> (z)" gives the tags a, a, b.
      if (!first && count == 0) return false;
      tag = std::string(t.text);
      count = 0;
      s = t.rest;
    } else if (IsChar(t, '(')) {
      ifList l;
      if (!parseList(s, &l, &s)) return false;
      l.resourceTag = tag;
      out->push_back(std::move(l));
      ++count;
      if (s.empty()) return true;
    } else {
      return false;
    }
  }
}

// The length of the white-space character (Unicode White_Space, UTF-8) that
// `s` begins or ends with; 0 when there is none.
size_t SpaceAt(std::string_view s, bool atEnd) {
  static constexpr std::string_view kSpaces[] = {
      " ", "\t", "\n", "\r", "\v", "\f", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80",
      "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
      "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9",
      "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (std::string_view sp : kSpaces)
    if (atEnd ? s.ends_with(sp) : s.starts_with(sp)) return sp.size();
  return 0;
}

}  // namespace

bool parseIfHeader(std::string_view s, std::vector<ifList>* lists) {
  // The trimming covers more than the blanks and tabs that lex skips.
  lists->clear();
  while (size_t n = SpaceAt(s, false)) s.remove_prefix(n);
  while (size_t n = SpaceAt(s, true)) s.remove_suffix(n);
  Lexed t = lex(s);
  bool ok = false;
  if (t.kind == Tok::kCodedURL) {
    ok = parseTaggedLists(s, lists);
  } else if (IsChar(t, '(')) {
    ok = parseNoTagLists(s, lists);
  }
  // The parsers append lists as they go, so a late error would otherwise leave the earlier ones
  // behind.
  if (!ok) lists->clear();
  return ok;
}

}  // namespace webdav
