// A request's header fields built straight as HEADERS entries are the fields
// its header lines give when the writer reads them (connection-specific
// lines dropped), for every property and for odd custom lines.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "http2/client/kfxHTTP2_Client_HeaderFields.h"
#include "http2/core/kfxHTTP2_Frame.h"
#include "rtl/DateTime.h"
#include "rtl/Streams.h"

namespace {

std::vector<TkfxHTTP2_TableEntry> FromLines(Th2Methods aMethod, const std::string& aPath, TStream* aSource,
                                            const TkfxHTTP2Request& aRequest) {
  TStringList lines;
  BuildHTTP2HeaderLines(aMethod, aPath, "example.com:443", aSource, aRequest, lines);
  std::vector<TkfxHTTP2_TableEntry> fields;
  for (const std::string& line : lines.Lines()) {
    if (IsConnectionSpecificHeaderLine(line)) continue;
    fields.emplace_back();
    TkfxHTTP2_Frame_HPACK_Base::ParseHeaderLine(line, fields.back());
  }
  return fields;
}

std::string Text(const std::vector<TkfxHTTP2_TableEntry>& aFields, size_t aCount) {
  std::string text;
  for (size_t i = 0; i < aCount; ++i)
    text += aFields[i].Name + "=[" + aFields[i].Value + "]" + (aFields[i].Sensitive ? "!" : "") + "\n";
  return text;
}

TEST(HeaderFields, BuiltDirectlyTheyAreTheFieldsOfTheLines) {
  struct TCase {
    const char* Name;
    Th2Methods Method;
    bool Body;
    std::function<void(TkfxHTTP2Request&)> Set;
  };
  const TCase cases[] = {
      {"defaults, GET", Th2Methods::h2meGet, false, [](TkfxHTTP2Request&) {}},
      {"a push with its lines", Th2Methods::h2mePost, true,
       [](TkfxHTTP2Request& r) {
         r.Accept.clear();
         r.UserAgent.clear();
         r.CustomHeaders.Add("authorization: bearer eyJhbGciOiJFUzI1NiJ9.e30.c2ln");
         r.CustomHeaders.Add("apns-topic: com.example.App");
         r.CustomHeaders.Add("apns-push-type: alert");
       }},
      {"every property", Th2Methods::h2mePut, true,
       [](TkfxHTTP2Request& r) {
         r.AcceptCharSet = "utf-8";
         r.AcceptEncoding = "gzip, deflate";
         r.AcceptLanguage = "en";
         r.CacheControl = "no-cache";
         r.ContentType = "application/json";
         r.CharSet = "utf-8";
         r.Connection = "keep-alive";
         r.ContentDisposition = "inline";
         r.ContentVersion = "1";
         r.Date = EncodeDateTime(2026, 12, 11, 10, 0, 0, 0);
         r.ETag = "\"abc\"";
         r.Expires = EncodeDateTime(2027, 1, 1, 0, 0, 0, 0);
         r.From = "ops@example.com";
         r.LastModified = EncodeDateTime(2026, 1, 2, 3, 4, 5, 0);
         r.Referer = "https://example.com/";
         r.TransferEncoding = "chunked";
         r.BasicAuthentication = true;
         r.Username = "user";
         r.Password = "pa:ss";
         r.AddCookie("a", "1");
         r.AddCookie("b", "2");
       }},
      {"values with blanks and control characters", Th2Methods::h2mePost, false,
       [](TkfxHTTP2Request& r) {
         r.Accept = "  text/plain \t";
         r.UserAgent = "\x01agent\x7f ";
         r.AcceptLanguage = "   ";
         r.ContentType = " text/plain";
         r.CharSet = "utf-8 ";
         r.BearerAuthentication = true;
         r.BearerToken = " token ";
       }},
      {"odd custom lines", Th2Methods::h2meDelete, false,
       [](TkfxHTTP2Request& r) {
         r.CustomHeaders.Add("X-Mixed-Case:  Value With Spaces  ");
         r.CustomHeaders.Add("x-no-space:value:with:colons");
         r.CustomHeaders.Add("x-empty:");
         r.CustomHeaders.Add("x-no-colon");
         r.CustomHeaders.Add("Connection: close");
         r.CustomHeaders.Add(" Keep-Alive : 5");
         r.CustomHeaders.Add("UPGRADE: h2c");
         r.CustomHeaders.Add("x name with blank: v");
         r.CustomHeaders.Add(":Pseudo: kept");
         r.CustomHeaders.Add("");
         r.CustomHeaders.Add("te: trailers");
       }},
  };
  // One set of entries for all cases, as a frame keeps them: a shorter
  // list after a longer one must not show the longer one's rest.
  std::vector<TkfxHTTP2_TableEntry> direct;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TkfxHTTP2Request request;
    c.Set(request);
    TMemoryStream body;
    body.WriteBuffer("{\"aps\":{}}", 10);
    TStream* source = c.Body ? &body : nullptr;
    const std::vector<TkfxHTTP2_TableEntry> expected = FromLines(c.Method, "/3/device/ab", source, request);
    const size_t count = BuildHTTP2HeaderFields(c.Method, "/3/device/ab", "example.com:443", source, request, direct);
    ASSERT_EQ(count, expected.size());
    EXPECT_EQ(Text(direct, count), Text(expected, expected.size()));
  }
}

}  // namespace
