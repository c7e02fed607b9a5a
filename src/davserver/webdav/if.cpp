#include "davserver/webdav/if.h"

namespace webdav {
namespace {

enum class Tok { kEnd, kError, kWord, kNot, kCodedURL, kETag, kChar };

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
    return {word == "Not" ? Tok::kNot : Tok::kWord, word, s.substr(i)};
  }
  char open = s[0];
  if (open == '<' || open == '[') {
    size_t j = s.find(open == '<' ? '>' : ']');
    if (j == std::string_view::npos) return {Tok::kError, {}, {}};
    return {open == '<' ? Tok::kCodedURL : Tok::kETag, s.substr(1, j - 1), s.substr(j + 1)};
  }
  return {Tok::kChar, s.substr(0, 1), s.substr(1)};
}

bool IsChar(const Lexed& t, char c) { return t.kind == Tok::kChar && t.text[0] == c; }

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
      if (l->conditions.empty()) return false;
      *rest = t.rest;
      return true;
    }
    Condition c;
    if (!parseCondition(s, &c, &s)) return false;
    l->conditions.push_back(std::move(c));
  }
}

bool parseNoTagLists(std::string_view s, std::vector<ifList>* out) {
  for (;;) {
    ifList l;
    if (!parseList(s, &l, &s)) return false;
    out->push_back(std::move(l));
    if (s.empty()) return true;
  }
}

bool parseTaggedLists(std::string_view s, std::vector<ifList>* out) {
  std::string tag;
  int count = 0;
  for (bool first = true;; first = false) {
    Lexed t = lex(s);
    if (t.kind == Tok::kCodedURL) {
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

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

bool parseIfHeader(std::string_view s, std::vector<ifList>* lists) {
  lists->clear();
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  Lexed t = lex(s);
  bool ok = false;
  if (t.kind == Tok::kCodedURL) {
    ok = parseTaggedLists(s, lists);
  } else if (IsChar(t, '(')) {
    ok = parseNoTagLists(s, lists);
  }
  if (!ok) lists->clear();
  return ok;
}

}  // namespace webdav
