/*
 * Turns the XML bodies of LOCK, PROPFIND and PROPPATCH requests into structures and writes the
 * lock and multi-status answers. A Decoder pulls body pieces through expat, whose callbacks queue
 * tokens; three readers take these in document order and hand over their result once the root
 * element has ended well. The helpers that read or skip a child element also take its end tag, so
 * the next end tag a reader's loop sees closes the element it is working on. Failures stay in the
 * Decoder and come out as an HTTP status with an error. On the way out, multistatusWriter gathers
 * responses in one buffer, passes it on in pieces, and needs close() last for the closing tag and
 * the remaining bytes.
 */
#include "davserver/webdav/xml.h"

#include <algorithm>

#include <expat.h>

#include <deque>
#include <fmt/format.h>

namespace webdav {
namespace {

// Expat joins the namespace URI and the local name of an element or attribute with this character,
// and SplitName cuts there again.
constexpr char kNsSep = ' ';
constexpr std::string_view kXMLNamespace = "http://www.w3.org/XML/1998/namespace";

// "DAV: propfind" becomes {"DAV:", "propfind"}. A name without a namespace carries no separator
// and ends up whole in the local part, with an empty Space.
XMLName SplitName(const char* raw) {
  std::string_view s(raw);
  size_t i = s.find(kNsSep);
  if (i == std::string_view::npos) return {"", std::string(s)};
  return {std::string(s.substr(0, i)), std::string(s.substr(i + 1))};
}

// Start and end tokens carry a name, start tokens also attributes, and character tokens just text.
// The two offsets count bytes from the start of the body, which is what Slice() expects.
struct Token {
  enum Kind { kStart, kEnd, kChar } kind;
  XMLName name;
  std::vector<std::pair<XMLName, std::string>> attrs;
  std::string text;
  size_t inner_begin = 0;  // start: the byte after the start tag
  size_t end_begin = 0;    // end: the byte where the end tag begins
};

// The element's own xml:lang wins even when its value is empty; otherwise the inherited `def`
// applies.
std::string xmlLang(const Token& start, const std::string& def) {
  for (const auto& [name, value] : start.attrs)
    if (name.Space == kXMLNamespace && name.Local == "lang") return value;
  return def;
}

// A pull decoder over expat, fed from the body as tokens are asked for.
// Comments, processing instructions and the XML declaration never show as
// tokens; the document ends where its root element ends.
class Decoder {
 public:
  // kEOF and kError are reported once the queue has run dry, so tokens parsed ahead of an error
  // are still delivered first.
  enum Res { kToken, kEOF, kError };

  // The piece is held to 1..kXMLReadPiece: the upper bound is the size of the array in Feed(), and
  // a piece of 0 would make its first read look like the end of the body.
  Decoder(http::Request& body, size_t piece)
      : body_(body), piece_(std::clamp<size_t>(piece, 1, kXMLReadPiece)), p_(XML_ParserCreateNS(nullptr, kNsSep)) {
    XML_SetUserData(p_, this);
    XML_SetElementHandler(p_, &Decoder::OnStart, &Decoder::OnEnd);
    XML_SetCharacterDataHandler(p_, &Decoder::OnChar);
    XML_SetStartDoctypeDeclHandler(p_, &Decoder::OnDoctype);
    XML_SetEntityDeclHandler(p_, &Decoder::OnEntity);
  }
  // The parser belongs to this object and its user data points back here, so a copy would free it
  // twice and receive callbacks meant for the original.
  ~Decoder() { XML_ParserFree(p_); }
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // One Feed() may queue many tokens or none, for instance when a tag is split between two pieces,
  // hence the loop. Failure and end are sticky: later calls repeat the same result without reading
  // the body again.
  Res Next(Token* t) {
    while (queue_.empty()) {
      if (failed_) return kError;
      if (done_) return kEOF;
      Feed();
    }
    *t = std::move(queue_.front());
    queue_.pop_front();
    return kToken;
  }

  size_t bytes() const { return buf_.size(); }
  int status() const { return status_; }
  const Error& error() const { return err_; }
  // The view points into buf_, which the next Feed() may reallocate, so copy it before asking for
  // another token. An empty or reversed range gives an empty view.
  std::string_view Slice(size_t from, size_t to) const {
    return from < to && to <= buf_.size() ? std::string_view(buf_).substr(from, to - from) : std::string_view();
  }

 private:
  void Fail(int status, Error e) {
    failed_ = true;
    status_ = status;
    err_ = std::move(e);
  }

  // Reads one piece and parses it at once. The raw bytes are also kept in buf_, in step with what
  // expat is given, so that expat's byte positions serve as indexes into it.
  void Feed() {
    char chunk[kXMLReadPiece];
    long n = ReadBody(body_, chunk, piece_);
    if (n < 0) return Fail(400, Error::Text("webdav: reading the request body failed"));
    // Checked before the piece is kept or parsed: a body of exactly kMaxXMLBody bytes passes, one
    // more byte gives 413.
    if (n > 0 && buf_.size() + static_cast<size_t>(n) > kMaxXMLBody) return Fail(413, kErrBodyTooLarge);
    buf_.append(chunk, static_cast<size_t>(n));
    // A read of 0 bytes is the end of the body and is passed on as the final call, which lets
    // expat report an element left open.
    if (XML_Parse(p_, chunk, static_cast<int>(n), n == 0) == XML_STATUS_OK) {
      if (n == 0) done_ = true;
      return;
    }
    // A stop asked for by a callback shows up as XML_ERROR_ABORTED whatever its cause, so the
    // flags set by the callbacks are looked at first to tell a refusal from the normal stop at the
    // end of the root.
    XML_Error code = XML_GetErrorCode(p_);
    if (refused_) return Fail(400, Error::Text("webdav: a DOCTYPE is not accepted"));
    if (tooDeep_) return Fail(400, Error::Text("webdav: XML nested too deeply"));
    // Whatever follows the root element, in this piece or still unread, is neither parsed nor
    // judged.
    if (code == XML_ERROR_ABORTED && rootEnded_) {
      done_ = true;
      return;
    }
    if (code == XML_ERROR_NO_ELEMENTS && !sawStart_) {
      done_ = true;  // only blanks, comments or nothing: end of input
      return;
    }
    Fail(400, Error::Text(fmt::format("XML syntax error on line {}: {}", XML_GetCurrentLineNumber(p_),
                                      XML_ErrorString(code))));
  }

  static void OnStart(void* ud, const XML_Char* name, const XML_Char** atts) {
    auto* d = static_cast<Decoder*>(ud);
    Token t{Token::kStart, SplitName(name), {}, {}, 0, 0};
    // Expat passes attributes as alternating names and values, closed by a null pointer.
    for (int i = 0; atts[i]; i += 2) t.attrs.emplace_back(SplitName(atts[i]), atts[i + 1]);
    t.inner_begin = static_cast<size_t>(XML_GetCurrentByteIndex(d->p_) + XML_GetCurrentByteCount(d->p_));
    d->sawStart_ = true;
    // An element at depth kMaxXMLDepth is still accepted; the next level stops the parser, and its
    // start token is not queued.
    if (++d->depth_ > kMaxXMLDepth) {
      d->tooDeep_ = true;
      XML_StopParser(d->p_, XML_FALSE);
      return;
    }
    d->queue_.push_back(std::move(t));
  }

  static void OnEnd(void* ud, const XML_Char* name) {
    auto* d = static_cast<Decoder*>(ud);
    Token t{Token::kEnd, SplitName(name), {}, {}, 0, 0};
    // An empty-element tag reports its end with no bytes of its own.
    t.end_begin = XML_GetCurrentByteCount(d->p_) == 0 && !d->queue_.empty() && d->queue_.back().kind == Token::kStart
                      ? d->queue_.back().inner_begin
                      : static_cast<size_t>(XML_GetCurrentByteIndex(d->p_));
    d->queue_.push_back(std::move(t));
    // With the root closed there is nothing more to read. The stop makes XML_Parse fail on
    // purpose, and Feed() turns that into done_.
    if (--d->depth_ == 0) {
      d->rootEnded_ = true;
      XML_StopParser(d->p_, XML_FALSE);
    }
  }

  // Expat may deliver one run of text in several calls. They are joined while the earlier part is
  // still queued, but a run split between two pieces can reach the reader as two tokens, so
  // readers must not count on getting text whole.
  static void OnChar(void* ud, const XML_Char* s, int len) {
    auto* d = static_cast<Decoder*>(ud);
    if (!d->queue_.empty() && d->queue_.back().kind == Token::kChar) {
      d->queue_.back().text.append(s, static_cast<size_t>(len));
      return;
    }
    Token t{Token::kChar, {}, {}, std::string(s, static_cast<size_t>(len)), 0, 0};
    d->queue_.push_back(std::move(t));
  }

  static void OnDoctype(void* ud, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    auto* d = static_cast<Decoder*>(ud);
    d->refused_ = true;
    XML_StopParser(d->p_, XML_FALSE);
  }

  // Handled like a DOCTYPE, so an entity declaration ends the parse before its entity could be
  // expanded.
  static void OnEntity(void* ud, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                       const XML_Char*, const XML_Char*) {
    OnDoctype(ud, nullptr, nullptr, nullptr, 0);
  }

  http::Request& body_;
  size_t piece_;
  XML_Parser p_;
  std::deque<Token> queue_;
  // All body bytes read so far; token offsets index into it, so nothing may be removed from its
  // front.
  std::string buf_;
  int depth_ = 0;
  // refused_, tooDeep_ and rootEnded_ record why a callback stopped the parser; done_ and failed_
  // are the final states that Next() reports.
  bool sawStart_ = false, rootEnded_ = false, refused_ = false, tooDeep_ = false, done_ = false, failed_ = false;
  int status_ = 0;
  Error err_;
};

// Pulls until the end of the element whose start was just taken.
bool SkipElement(Decoder& d) {
  // Depth starts at 1 for the start tag already taken. On false the caller gets status and message
  // from DecoderFailure().
  Token t;
  for (int depth = 1; depth > 0;) {
    if (d.Next(&t) != Decoder::kToken) return false;
    if (t.kind == Token::kStart) ++depth;
    if (t.kind == Token::kEnd) --depth;
  }
  return true;
}

// The reader's outcome when the decoder stopped early or an element was
// malformed.
int DecoderFailure(Decoder& d, Error* err) {
  // The status is nonzero once Fail() has run. If it is still 0, the tokens simply ended where the
  // reader needed another one, which is answered as an unexpected EOF.
  if (d.status()) {
    *err = d.error();
    return d.status();
  }
  *err = Error::Text("XML syntax error: unexpected EOF");
  return 400;
}

// Finds the root element. kEOF when the input holds none.
Decoder::Res Root(Decoder& d, Token* root) {
  for (;;) {
    Decoder::Res r = d.Next(root);
    if (r != Decoder::kToken || root->kind == Token::kStart) return r;
  }
}

std::string ExpectedRoot(std::string_view want, const XMLName& have) {
  return fmt::format("expected element type <{}> but have <{}>", want, have.Local);
}

// The names of the elements inside a PROPFIND "prop" or "include".
bool propfindProps(Decoder& d, std::string_view local, std::vector<XMLName>* names, int* status, Error* err) {
  // Names are appended to the caller's list, so a repeated "prop" adds to the earlier one. Text
  // between the names is passed over.
  Token t;
  for (;;) {
    if (d.Next(&t) != Decoder::kToken) {
      *status = DecoderFailure(d, err);
      return false;
    }
    // Each name's own end tag is taken further down, so an end tag seen here closes the
    // surrounding element.
    if (t.kind == Token::kEnd) {
      if (names->empty()) {
        *status = 400;
        *err = Error::Text(fmt::format("{} must not be empty", local));
        return false;
      }
      return true;
    }
    if (t.kind == Token::kStart) {
      XMLName name = t.name;
      // A name must be closed at once: <D:getetag/> is accepted, while <D:getetag> </D:getetag>
      // fails with 400 because the blank arrives as a text token.
      if (d.Next(&t) != Decoder::kToken) {
        *status = DecoderFailure(d, err);
        return false;
      }
      if (t.kind != Token::kEnd) {
        *status = 400;
        *err = Error::Text(fmt::format("unexpected token {}", t.kind == Token::kChar ? "xml.CharData" : "xml.StartElement"));
        return false;
      }
      names->push_back(std::move(name));
    }
  }
}

// Writes one decoded token again, declaring the namespaces it uses.
void EncodeToken(const Token& t, std::string* out) {
  switch (t.kind) {
    case Token::kStart: {
      *out += '<';
      *out += t.name.Local;
      // The namespace is declared again on each element because the original prefixes are gone
      // after parsing; the fragment thus no longer depends on declarations further out in the
      // request. The end tag needs no prefix for the same reason.
      if (!t.name.Space.empty()) *out += " xmlns=\"" + EscapeText(t.name.Space) + "\"";
      // Prefixes are numbered afresh for each element. An attribute "a" in urn:x with value 1 is
      // written as xmlns:_ns1="urn:x" _ns1:a="1". The xml prefix is predefined and needs no
      // declaration.
      int n = 0;
      for (const auto& [name, value] : t.attrs) {
        if (name.Space.empty()) {
          *out += " " + name.Local;
        } else if (name.Space == kXMLNamespace) {
          *out += " xml:" + name.Local;
        } else {
          std::string prefix = "_ns" + std::to_string(++n);
          *out += " xmlns:" + prefix + "=\"" + EscapeText(name.Space) + "\" " + prefix + ":" + name.Local;
        }
        *out += "=\"" + EscapeText(value) + "\"";
      }
      *out += '>';
      break;
    }
    case Token::kEnd:
      *out += "</" + t.name.Local + ">";
      break;
    case Token::kChar:
      *out += EscapeText(t.text);
      break;
  }
}

// The properties inside the "prop" of a PROPPATCH set or remove.
bool proppatchProps(Decoder& d, const Token& propStart, std::vector<Property>* props, int* status, Error* err) {
  // The language of the "prop" element is the default for the properties in it; an xml:lang on a
  // property overrides it.
  const std::string lang = xmlLang(propStart, "");
  Token t;
  auto fail = [&] {
    *status = DecoderFailure(d, err);
    return false;
  };
  for (;;) {
    if (d.Next(&t) != Decoder::kToken) return fail();
    if (t.kind == Token::kEnd) {
      if (props->empty()) {
        *status = 400;
        *err = Error::Text("prop must not be empty");
        return false;
      }
      return true;
    }
    if (t.kind != Token::kStart) continue;
    Property p{t.name, xmlLang(t, lang), {}};
    // The value runs to the first end tag of the property's own name; nesting
    // is not counted.
    for (;;) {
      // The property's own tags stay out of the value. For <x:a><x:b/></x:a> with x bound to
      // urn:x, InnerXML becomes <b xmlns="urn:x"></b>.
      if (d.Next(&t) != Decoder::kToken) return fail();
      if (t.kind == Token::kEnd && t.name == p.XMLName) break;
      EncodeToken(t, &p.InnerXML);
    }
    props->push_back(std::move(p));
  }
}

void AppendStatusLine(const std::string& s, std::string* out) {
  *out += "<D:status>" + EscapeText(s) + "</D:status>";
}

}  // namespace

// Returns the bytes read, 0 at the end of the body, or -1 on failure. A read of 0 bytes alone does
// not tell the last two apart, so the body's status decides.
long ReadBody(http::Request& r, char* buf, size_t n) {
  size_t k = r.Read(buf, n);
  if (k == 0 && !r.body_status().ok()) return -1;
  return static_cast<long>(k);
}

// An empty body succeeds and leaves *li cleared, the form in which RFC 4918 asks for a lock
// refresh. Element names are compared by local name alone here, unlike in the other two readers.
int readLockInfo(http::Request& body, lockInfo* li, Error* err, size_t piece) {
  *li = {};
  *err = {};
  Decoder d(body, piece);
  Token root;
  switch (Root(d, &root)) {
    case Decoder::kEOF:
      // Zero bytes means there was no body at all; a body of blanks or comments also has no root
      // but is answered with 400.
      if (d.bytes() == 0) return 0;
      *err = kErrInvalidLockInfo;
      return 400;
    case Decoder::kError:
      return DecoderFailure(d, err);
    case Decoder::kToken:
      break;
  }
  if (root.name.Local != "lockinfo") {
    *err = Error::Text(ExpectedRoot("lockinfo", root.name));
    return 400;
  }
  lockInfo out;
  out.XMLName = root.name;
  Token t;
  for (;;) {
    if (d.Next(&t) != Decoder::kToken) return DecoderFailure(d, err);
    if (t.kind == Token::kEnd) break;
    if (t.kind != Token::kStart) continue;
    if (t.name.Local == "owner") {
      // The owner is kept as the client wrote it, not re-encoded: the depth count finds the
      // matching end tag, and the bytes between are cut from the body.
      // <owner><href>x</href></owner> yields <href>x</href>. Positions are held instead of views
      // because buf_ may move while tokens are pulled.
      size_t begin = t.inner_begin;
      Token e;
      for (int depth = 1; depth > 0;) {
        if (d.Next(&e) != Decoder::kToken) return DecoderFailure(d, err);
        if (e.kind == Token::kStart) ++depth;
        if (e.kind == Token::kEnd) --depth;
      }
      out.HasOwner = true;
      out.OwnerInnerXML = std::string(d.Slice(begin, e.end_begin));
    } else if (t.name.Local == "lockscope" || t.name.Local == "locktype") {
      const bool scope = t.name.Local == "lockscope";
      Token c;
      for (;;) {
        if (d.Next(&c) != Decoder::kToken) return DecoderFailure(d, err);
        if (c.kind == Token::kEnd) break;
        if (c.kind != Token::kStart) continue;
        if (scope && c.name.Local == "exclusive") out.Exclusive = true;
        if (scope && c.name.Local == "shared") out.Shared = true;
        if (!scope && c.name.Local == "write") out.Write = true;
        // Takes the child up to its end tag, which would otherwise be mistaken for the end of
        // lockscope or locktype.
        if (!SkipElement(d)) return DecoderFailure(d, err);
      }
    } else if (!SkipElement(d)) {
      return DecoderFailure(d, err);
    }
  }
  // Exclusive write locks are what is supported. A shared scope, both scopes together, or a
  // missing scope or type gives 501.
  if (!out.Exclusive || out.Shared || !out.Write) {
    *err = kErrUnsupportedLockInfo;
    return 501;
  }
  *li = std::move(out);
  return 0;
}

int readPropfind(http::Request& body, propfind* pf, Error* err, size_t piece) {
  *pf = {};
  *err = {};
  Decoder d(body, piece);
  Token root;
  switch (Root(d, &root)) {
    case Decoder::kEOF:
      // RFC 4918 has a PROPFIND without a body mean "allprop". As with LOCK, a body that merely
      // lacks a root element is an error instead.
      if (d.bytes() == 0) {
        pf->Allprop = true;
        return 0;
      }
      *err = kErrInvalidPropfind;
      return 400;
    case Decoder::kError:
      return DecoderFailure(d, err);
    case Decoder::kToken:
      break;
  }
  if (root.name != XMLName{"DAV:", "propfind"}) {
    *err = Error::Text(ExpectedRoot("propfind", root.name));
    return 400;
  }
  propfind out;
  out.XMLName = root.name;
  Token t;
  for (;;) {
    if (d.Next(&t) != Decoder::kToken) return DecoderFailure(d, err);
    if (t.kind == Token::kEnd) break;
    if (t.kind != Token::kStart) continue;
    const bool dav = t.name.Space == "DAV:";
    if (dav && (t.name.Local == "prop" || t.name.Local == "include")) {
      const bool isProp = t.name.Local == "prop";
      int status = 0;
      // propfindProps has already taken the end tag of this element, so the loop must go on
      // without SkipElement, which would swallow what follows.
      if (!propfindProps(d, t.name.Local, isProp ? &out.Prop : &out.Include, &status, err)) return status;
      (isProp ? out.HasProp : out.HasInclude) = true;
      continue;
    }
    if (dav && t.name.Local == "allprop") out.Allprop = true;
    if (dav && t.name.Local == "propname") out.Propname = true;
    if (!SkipElement(d)) return DecoderFailure(d, err);
  }
  // Four forms pass: prop, propname, allprop, and allprop with include. So include without
  // allprop, any two of the three main forms together, and a body with none of them are refused.
  if ((!out.Allprop && out.HasInclude) || (out.Allprop && (out.HasProp || out.Propname)) ||
      (out.HasProp && out.Propname) || (!out.Propname && !out.Allprop && !out.HasProp)) {
    *err = kErrInvalidPropfind;
    return 400;
  }
  *pf = std::move(out);
  return 0;
}

int readProppatch(http::Request& body, std::vector<Proppatch>* patches, Error* err, size_t piece) {
  patches->clear();
  *err = {};
  Decoder d(body, piece);
  Token root;
  switch (Root(d, &root)) {
    // Unlike the other two readers, this one has no meaning for an empty body, so it is an error.
    case Decoder::kEOF:
      *err = Error::Text("EOF");
      return 400;
    case Decoder::kError:
      return DecoderFailure(d, err);
    case Decoder::kToken:
      break;
  }
  if (root.name != XMLName{"DAV:", "propertyupdate"}) {
    *err = Error::Text(ExpectedRoot("propertyupdate", root.name));
    return 400;
  }
  // Entries are gathered under their raw names and judged after the whole document has been read,
  // so a syntax error further down is reported in preference to an unknown element name.
  struct SetRemove {
    XMLName name;
    std::vector<Property> props;
  };
  std::vector<SetRemove> entries;
  Token t;
  for (;;) {
    if (d.Next(&t) != Decoder::kToken) return DecoderFailure(d, err);
    if (t.kind == Token::kEnd) break;
    if (t.kind != Token::kStart) continue;
    SetRemove sr{t.name, {}};
    Token c;
    for (;;) {
      if (d.Next(&c) != Decoder::kToken) return DecoderFailure(d, err);
      if (c.kind == Token::kEnd) break;
      if (c.kind != Token::kStart) continue;
      if (c.name == XMLName{"DAV:", "prop"}) {
        int status = 0;
        if (!proppatchProps(d, c, &sr.props, &status, err)) return status;
      } else if (!SkipElement(d)) {
        return DecoderFailure(d, err);
      }
    }
    entries.push_back(std::move(sr));
  }
  std::vector<Proppatch> out;
  for (SetRemove& sr : entries) {
    Proppatch p;
    if (sr.name == XMLName{"DAV:", "set"}) {
      p.Remove = false;
    } else if (sr.name == XMLName{"DAV:", "remove"}) {
      // A removal names properties and carries no values: even a single blank between the tags
      // makes InnerXML non-empty and gives 400.
      for (const Property& prop : sr.props) {
        if (!prop.InnerXML.empty()) {
          *err = kErrInvalidProppatch;
          return 400;
        }
      }
      p.Remove = true;
    } else {
      *err = kErrInvalidProppatch;
      return 400;
    }
    p.Props = std::move(sr.props);
    // Document order is kept, since RFC 4918 has the instructions of a PROPPATCH carried out in
    // that order.
    out.push_back(std::move(p));
  }
  *patches = std::move(out);
  return 0;
}

// Appends the body alone and leaves status and headers to the caller. The owner goes in unescaped
// because it is XML already, while token and root are plain text and are escaped. Scope and type
// are fixed, matching what readLockInfo accepts.
Error writeLockInfo(http::Response& w, std::string_view token, const LockDetails& ld) {
  std::string depth = ld.ZeroDepth ? "0" : "infinity";
  // A negative duration stands for a lock without expiry. Others are cut to whole seconds, so just
  // under 2 seconds reads "Second-1" and zero reads "Second-0".
  std::string timeout = ld.Duration < Duration::zero()
                            ? "Infinite"
                            : "Second-" + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(ld.Duration).count());
  std::string body = fmt::format(
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "<D:prop xmlns:D=\"DAV:\"><D:lockdiscovery><D:activelock>\n"
      "\t<D:locktype><D:write/></D:locktype>\n"
      "\t<D:lockscope><D:exclusive/></D:lockscope>\n"
      "\t<D:depth>{}</D:depth>\n"
      "\t<D:owner>{}</D:owner>\n"
      "\t<D:timeout>{}</D:timeout>\n"
      "\t<D:locktoken><D:href>{}</D:href></D:locktoken>\n"
      "\t<D:lockroot><D:href>{}</D:href></D:lockroot>\n"
      "</D:activelock></D:lockdiscovery></D:prop>",
      depth, ld.OwnerXML, timeout, escape(token), escape(ld.Root));
  w.Append(body);
  return {};
}

// Runs once per answer. The document head goes to the end of buf_, so no response may be in the
// buffer yet when it is called.
Error multistatusWriter::writeHeader() {
  if (started_) return {};
  started_ = true;
  w_.AddHeader("Content-Type", "text/xml; charset=utf-8");
  w_.SetStatus(207);
  buf_ += "<?xml version=\"1.0\" encoding=\"UTF-8\"?><D:multistatus xmlns:D=\"DAV:\">";
  return {};
}

Error multistatusWriter::flush() {
  if (buf_.empty()) return {};
  // The first piece becomes the body as it is, without a copy.
  if (w_.body().empty())
    w_.body() = std::move(buf_);
  else
    w_.Append(buf_);
  // Gives the buffer a defined empty state; after the move its content would be unspecified.
  buf_ = {};
  return {};
}

// The shape is checked before the header is written, so an invalid first response leaves the
// answer unstarted and the caller free to send another status.
Error multistatusWriter::write(const response& r) {
  switch (r.Href.size()) {
    case 0:
      return kErrInvalidResponse;
    case 1:
      // Exactly one of the two must be present: the comparison is true when both are empty or both
      // are filled. With several hrefs a shared status is required and propstats are not allowed.
      if (r.Propstat.empty() == r.Status.empty()) return kErrInvalidResponse;
      break;
    default:
      if (!r.Propstat.empty() || r.Status.empty()) return kErrInvalidResponse;
  }
  if (Error e = writeHeader()) return e;
  std::string& o = buf_;
  o += "<D:response>";
  for (const std::string& h : r.Href) o += "<D:href>" + EscapeText(h) + "</D:href>";
  for (const propstat& ps : r.Propstat) {
    o += "<D:propstat><D:prop>";
    for (const Property& p : ps.Prop) {
      // The D prefix is declared on the multistatus root, so DAV: properties can use it. Another
      // namespace is declared on the property's own tag, as in <a xmlns="urn:x">. InnerXML is
      // copied as it is and must already be well-formed.
      std::string tag = p.XMLName.Space == "DAV:" ? "D:" + p.XMLName.Local : p.XMLName.Local;
      o += "<" + tag;
      if (p.XMLName.Space != "DAV:" && !p.XMLName.Space.empty()) o += " xmlns=\"" + EscapeText(p.XMLName.Space) + "\"";
      if (!p.Lang.empty()) o += " xml:lang=\"" + EscapeText(p.Lang) + "\"";
      o += ">" + p.InnerXML + "</" + tag + ">";
    }
    o += "</D:prop>";
    AppendStatusLine(ps.Status, &o);
    if (ps.Error) o += "<D:error>" + *ps.Error + "</D:error>";
    if (!ps.ResponseDescription.empty())
      o += "<D:responsedescription>" + EscapeText(ps.ResponseDescription) + "</D:responsedescription>";
    o += "</D:propstat>";
  }
  if (!r.Status.empty()) AppendStatusLine(r.Status, &o);
  if (r.Error) o += "<D:error>" + *r.Error + "</D:error>";
  if (!r.ResponseDescription.empty())
    o += "<D:responsedescription>" + EscapeText(r.ResponseDescription) + "</D:responsedescription>";
  o += "</D:response>";
  // Checked between responses, so a piece handed on from here ends at a response boundary.
  if (buf_.size() >= piece_) return flush();
  return {};
}

// Lets the caller append a complete response element straight to the buffer, bypassing the checks
// in write(); endResponse() must follow it.
std::string& multistatusWriter::openResponse() { return buf_; }

Error multistatusWriter::endResponse() {
  if (!started_) {
    // The status and the document head come with the first response kept:
    // one cut off leaves no answer begun.
    std::string first = std::move(buf_);
    // A moved-from string has unspecified content, and writeHeader() appends to this buffer, so it
    // is emptied first. The saved response then goes back in behind the head.
    buf_.clear();
    if (Error e = writeHeader()) return e;
    buf_ += first;
  }
  if (buf_.size() >= piece_) return flush();
  return {};
}

void multistatusWriter::reserve(size_t bytes) {
  // Sets the flush mark as well as the capacity, with the estimate kept between the two limits. A
  // mark of 64 KiB reserves 72 KiB.
  piece_ = std::clamp(bytes, kMultistatusPiece, kMultistatusMaxPiece);
  buf_.reserve(piece_ + piece_ / 8);  // the last response may pass the mark
}

// Without any response nothing is written, and the caller can still answer with an ordinary
// status. Otherwise this call is required: it adds the closing tag and sends what is still below
// the flush mark.
Error multistatusWriter::close() {
  if (!started_) return {};
  if (!responseDescription.empty())
    buf_ += "<D:responsedescription>" + EscapeText(responseDescription) + "</D:responsedescription>";
  buf_ += "</D:multistatus>";
  return flush();
}

// Text without any of these five characters is returned unchanged, tabs and control characters
// included. With one of them the whole text goes through EscapeText: "a<tab>b" stays as it is, but
// a "&" added to it also turns the tab into &#x9;.
std::string escape(std::string_view s) {
  if (s.find_first_of("\"&'<>") == std::string_view::npos) return std::string(s);
  return EscapeText(s);
}

std::string EscapeText(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "&#34;"; ++i; continue;
      case '&': out += "&amp;"; ++i; continue;
      case '\'': out += "&#39;"; ++i; continue;
      case '<': out += "&lt;"; ++i; continue;
      case '>': out += "&gt;"; ++i; continue;
      // Tabs and line breaks are written as character references because an XML parser would
      // otherwise turn them into spaces in attribute values and normalize carriage returns in
      // text.
      case '\t': out += "&#x9;"; ++i; continue;
      case '\n': out += "&#xA;"; ++i; continue;
      case '\r': out += "&#xD;"; ++i; continue;
      default: break;
    }
    // Decode one UTF-8 sequence; anything outside XML's character range
    // becomes U+FFFD.
    uint32_t cp = 0;
    size_t len = 0;
    // The lead byte gives the sequence length and the top bits of the code point. A stray
    // continuation byte or a lead of 0xF8 and above leaves len at 0, which counts as invalid.
    if (c < 0x80) {
      cp = c, len = 1;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F, len = 2;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F, len = 3;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07, len = 4;
    }
    bool valid = len > 0 && i + len <= s.size();
    for (size_t k = 1; valid && k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) valid = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (valid) {
      // The smallest code point for each length, which rejects overlong forms: C0 AF decodes to
      // 0x2F, below the 0x80 required of two bytes. C3 A9 decodes to 0xE9 and passes.
      static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      valid = cp >= kMin[len] && !(cp >= 0xD800 && cp <= 0xDFFF) && cp <= 0x10FFFF;
    }
    // Well-formed UTF-8 is not enough: characters such as 0x01 or U+FFFE decode properly but may
    // not appear in XML 1.0.
    bool inRange = valid && (cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
                             (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF));
    if (!inRange) {
      out += "\xEF\xBF\xBD";
      // A well-formed but forbidden character is replaced as a whole. After a malformed lead just
      // one byte is skipped, so good text behind it survives: E2 followed by "A" gives U+FFFD and
      // then "A".
      i += valid ? len : 1;
      continue;
    }
    out.append(s.substr(i, len));
    i += len;
  }
  return out;
}

}  // namespace webdav
