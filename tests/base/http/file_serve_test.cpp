/*
 * Passes awkward file names to ContentDisposition and compares the whole header value, so that a
 * stray quote, semicolon or line break in either form of the name shows up as a difference.
 */
#include <gtest/gtest.h>

#include "base/http/file_serve.h"

namespace {

// The attachment name: a quoted fallback that no name can end early, and the
// UTF-8 name percent-encoded, which browsers prefer.
TEST(ContentDispositionTest, NoNameEndsTheQuoteOrAddsAParameter) {
  // The name is a std::string because one case has a NUL in its middle, where a C string would
  // end.
  struct Case { std::string name; const char* want; };
  for (const Case& c : {
           // In the quoted form a quote or backslash gains a backslash, while comma and semicolon
           // stay. Control characters (CR, LF, tab, NUL, DEL) vanish from both forms.
           Case{"my report.pdf", "attachment; filename=\"my report.pdf\"; filename*=UTF-8''my%20report.pdf"},
           {"a,b;c.txt", "attachment; filename=\"a,b;c.txt\"; filename*=UTF-8''a%2Cb%3Bc.txt"},
           {"say \"hi\"\\.txt", "attachment; filename=\"say \\\"hi\\\"\\\\.txt\"; filename*=UTF-8''say%20%22hi%22%5C.txt"},
           {"x\"; filename*=UTF-8''evil.html", "attachment; filename=\"x\\\"; filename*=UTF-8''evil.html\"; "
                                                "filename*=UTF-8''x%22%3B%20filename%2A%3DUTF-8%27%27evil.html"},
           {"line\r\nSet-Cookie: x\t.txt", "attachment; filename=\"lineSet-Cookie: x.txt\"; "
                                            "filename*=UTF-8''lineSet-Cookie%3A%20x.txt"},
           {std::string("nul\0.txt\x7f", 9), "attachment; filename=\"nul.txt\"; filename*=UTF-8''nul.txt"},
           {"r\xc3\xa9sum\xc3\xa9 \xe4\xb8\xad.txt",
            "attachment; filename=\"r\xc3\xa9sum\xc3\xa9 \xe4\xb8\xad.txt\"; filename*=UTF-8''r%C3%A9sum%C3%A9%20%E4%B8%AD.txt"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(nv::base::http::ContentDisposition("attachment", c.name), c.want);
  }
}

}  // namespace
