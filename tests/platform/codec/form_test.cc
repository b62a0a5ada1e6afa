/*
 * Checks how form values are read from a request's URL and body, and how the media type decides
 * what is done with the body. Small helpers assemble multipart bodies, which then go either
 * through ReadForm, as a whole request would, or straight to ReadMultipartFields with a chosen
 * boundary and budget. The direct way lets broken framing and limits be tested with a few bytes.
 * Media type parsing is tested by itself at the end, since both the boundary and the field names
 * come from such parameters.
 */
#include <string>
#include <string_view>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/codec/form.h"

namespace platform {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

// A multipart body with CRLF line ends from parts written one per line.
std::string Multipart(std::string_view boundary, std::initializer_list<std::string_view> parts) {
  std::string body = "preamble, ignored\r\n";
  for (std::string_view part : parts) {
    // The CRLF after a part belongs to the delimiter that follows and not to the content, so a
    // part "x" reads back as "x" without a line end.
    body.append("--").append(boundary).append("\r\n").append(part).append("\r\n");
  }
  // The two dashes after the boundary mark the end; the text behind them must not be read as a
  // part.
  body.append("--").append(boundary).append("--\r\nepilogue, ignored");
  return body;
}

// The empty line separates headers from content. Name and value go in unescaped, so a quote in the
// name gives a malformed header.
std::string Field(std::string_view name, std::string_view value) {
  return std::string("Content-Disposition: form-data; name=\"")
      .append(name)
      .append("\"\r\n\r\n")
      .append(value);
}

// An absent name gives an empty list, so a row can expect {} without a lookup that throws.
std::vector<std::string> QueryValues(const Values& values) {
  const auto it = values.find("query");
  return it == values.end() ? std::vector<std::string>() : it->second;
}

// The order of the values matters: those of a url-encoded body come before those of the URL, and
// those of a multipart body after them. FirstValue would thus pick "from_body" over "from_url",
// but "from_url" over "from_multipart".
TEST(ReadFormTest, BodyThenUrlThenMultipart) {
  // The rows hold views into this string, so it has to outlive the table.
  const std::string multipart = Multipart("XyZ", {Field("query", "from_multipart")});
  const struct {
    std::string_view method, content_type, body, raw_query;
    std::vector<std::string> want;
  } cases[] = {
      {"POST",
       "application/x-www-form-urlencoded",
       "query=from_body&x=1",
       "query=from_url",
       {"from_body", "from_url"}},
      {"POST",
       "Application/X-WWW-Form-Urlencoded ; charset=UTF-8",
       "query=from_body",
       "",
       {"from_body"}},
      // Only POST bodies are read as url-encoded.
      {"GET",
       "application/x-www-form-urlencoded",
       "query=from_body",
       "query=from_url",
       {"from_url"}},
      // Other media types, or none, leave the body alone.
      {"POST", "application/json", "query=from_body", "query=from_url", {"from_url"}},
      {"POST", "", "query=from_body", "", {}},
      {"POST",
       "multipart/form-data; boundary=XyZ",
       multipart,
       "query=from_url",
       {"from_url", "from_multipart"}},
      {"GET", "multipart/form-data; boundary=\"XyZ\"", multipart, "", {"from_multipart"}},
      // Without a usable boundary the multipart body is not read.
      {"POST", "multipart/form-data", multipart, "", {}},
      {"POST", "multipart/form-data; boundary=XyZ; boundary=other", multipart, "", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QueryValues(ReadForm(c.method, c.content_type, c.body, c.raw_query)), c.want)
        << c.method << " " << c.content_type;
  }
}

TEST(ReadFormTest, UrlEncodedBodyOverTheLimitContributesNothing) {
  std::string body = "query=from_body&pad=";
  // Pads the body to exactly the limit, which is still accepted; the one byte pushed below takes
  // it over.
  body.resize(kMaxUrlEncodedBody, 'p');
  const std::string_view type = "application/x-www-form-urlencoded";
  EXPECT_THAT(QueryValues(ReadForm("POST", type, body, "query=from_url")),
              ElementsAre("from_body", "from_url"));
  body.push_back('p');
  const Values over = ReadForm("POST", type, body, "query=from_url");
  EXPECT_THAT(QueryValues(over), ElementsAre("from_url"));
  // The body is dropped as a whole and not cut at the limit, or the fields at its start would
  // still be there.
  EXPECT_EQ(over.count("pad"), 0u);
}

// A name with an empty list gives nullptr just like an unknown name, so a non-null result can be
// dereferenced.
TEST(FirstValueTest, FirstOrNothing) {
  const Values values = {{"a", {"1", "2"}}, {"none", {}}};
  ASSERT_NE(FirstValue(values, "a"), nullptr);
  EXPECT_EQ(*FirstValue(values, "a"), "1");
  EXPECT_EQ(FirstValue(values, "none"), nullptr);
  EXPECT_EQ(FirstValue(values, "b"), nullptr);
}

TEST(FirstValueTest, FindsEveryNameInSmallAndLargeForms) {
  // Forms of every size up to past the few names looked at one by one.
  for (int size = 0; size <= 20; ++size) {
    Values values;
    // Sizes above 10 add names such as "n10", so the form holds names of two different lengths.
    for (int i = 0; i < size; ++i) values["n" + std::to_string(i)] = {"v" + std::to_string(i)};
    for (int i = 0; i < size; ++i) {
      const std::string* v = FirstValue(values, "n" + std::to_string(i));
      ASSERT_NE(v, nullptr) << size << " " << i;
      EXPECT_EQ(*v, "v" + std::to_string(i));
    }
    // Names that share a length or a prefix with the form's, and the empty name.
    using namespace std::string_view_literals;
    // The sv suffix keeps the zero byte in "n0\0", making it three characters long. As a plain C
    // string it would end early and equal "n0", which is present in every form but the empty one.
    for (std::string_view missing : {"n"sv, "nx"sv, "n00"sv, ""sv, "m0"sv, "n0\0"sv}) {
      EXPECT_EQ(FirstValue(values, missing), nullptr) << size << " " << missing;
    }
  }
}

Values ReadParts(std::string_view body, std::string_view boundary = "b",
                 size_t budget = kMultipartBudget) {
  Values values;
  // Bypasses ReadForm, so neither a content type nor URL values play a part in the result.
  ReadMultipartFields(body, boundary, budget, &values);
  return values;
}

TEST(MultipartTest, KeepsNamedFieldsSkipsFilesAndMalformedParts) {
  const std::string body = Multipart(
      "b", {
               Field("a", "1"),
               // A file counts, but gives no value; filename="" is no file.
               "Content-Disposition: form-data; name=\"up\"; filename=\"x.txt\"\r\n"
               "Content-Type: text/plain\r\n\r\nfile content",
               "Content-Disposition: form-data; name=\"a\"; filename=\"\"\r\n\r\n2",
               // Malformed or unnamed parts are skipped; reading goes on after them.
               "Content-Type: text/plain\r\n\r\nno disposition",
               "Content-Disposition: attachment; name=\"a\"\r\n\r\nnot form-data",
               "Content-Disposition: form-data\r\n\r\nno name",
               "Content-Disposition: form-data; name=\"a\r\n\r\nbad quoting",
               "no colon here\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nbad header",
               "Content-Disposition: form-data; name=\"a\"\r\n--b",  // headers never end
               // Folded header, multi-line value holding a near-boundary, an empty value.
               "content-disposition: form-data;\r\n\tname=\"c\"\r\n\r\nx\r\n--bb\r\n-- b",
               Field("e", ""),
           });
  const Values values = ReadParts(body);
  EXPECT_THAT(values.at("a"), ElementsAre("1", "2"));
  // "--bb" goes on after the boundary and "-- b" has a blank inside it, so neither line ends the
  // part and both stay in the value.
  EXPECT_THAT(values.at("c"), ElementsAre("x\r\n--bb\r\n-- b"));
  // An empty field is present with the value "", unlike a skipped part, which leaves no entry.
  EXPECT_THAT(values.at("e"), ElementsAre(""));
  EXPECT_EQ(values.count("up"), 0u);
  // Only a, c and e remain, so no skipped part left an entry under another name.
  EXPECT_EQ(values.size(), 3u);
}

// A part counts once the delimiter after it has been found. In the first row the second part has
// none and is lost, while the value "1" before it is kept.
TEST(MultipartTest, BrokenFramingKeepsWhatCameBefore) {
  // Ends with the line break of the next delimiter, so each row can go straight on with "--b".
  const std::string first = "--b\r\n" + Field("a", "1") + "\r\n";
  const struct {
    std::string name, body;
    std::vector<std::string> want;
  } cases[] = {
      {"part never ends", first + "--b\r\n" + Field("a", "2"), {"1"}},
      // The second part is delimited, so it counts though the final line is cut short.
      {"final boundary cut short", first + "--b\r\n" + Field("a", "2") + "\r\n--b", {"1", "2"}},
      {"stray text after the boundary",
       first + "--b junk\r\n" + Field("a", "2") + "\r\n--b--",
       {"1"}},
      {"final boundary without line end",
       first + "--b\r\n" + Field("a", "2") + "\r\n--b--",
       {"1", "2"}},
      {"no boundary at all", Field("a", "1"), {}},
  };
  for (const auto& c : cases) {
    const Values values = ReadParts(c.body);
    const auto it = values.find("a");
    EXPECT_EQ(it == values.end() ? std::vector<std::string>() : it->second, c.want) << c.name;
  }
}

// The line feed before a boundary is no part of the value, so a is "1" and not "1" plus a line
// feed. For z the empty line that ends the headers also serves as the line break before the final
// boundary.
TEST(MultipartTest, BareLineFeedsAndEmptyContent) {
  const std::string body =
      "--b\nContent-Disposition: form-data; name=\"a\"\n\n1\n--b\n"
      "Content-Disposition: form-data; name=\"z\"\n\n--b--\n";
  const Values values = ReadParts(body);
  EXPECT_THAT(values.at("a"), ElementsAre("1"));
  EXPECT_THAT(values.at("z"), ElementsAre(""));
}

TEST(MultipartTest, BudgetStopsReadingAndCountsFiles) {
  // "a"+"1234" = 5 bytes, file "f"+"123456" = 7 bytes, "b"+"5" = 2 bytes.
  const std::string body =
      Multipart("b", {Field("a", "1234"),
                      "Content-Disposition: form-data; name=\"f\"; filename=\"x\"\r\n\r\n123456",
                      Field("b", "5")});
  // The three parts need 5 + 7 + 2 = 14 bytes, so 14 is just enough, and the two entries are a and
  // b. With 13 only one byte is left after the file, too few for b.
  EXPECT_EQ(ReadParts(body, "b", 14).size(), 2u);
  const Values cut = ReadParts(body, "b", 13);
  EXPECT_THAT(cut.at("a"), ElementsAre("1234"));
  EXPECT_EQ(cut.count("b"), 0u);
  // The first part alone needs 5 bytes, so a budget of 4 leaves nothing, not even a shortened
  // value.
  EXPECT_THAT(ReadParts(body, "b", 4), IsEmpty());
}

// There are two grades of failure. Bad parameter syntax clears params_ok but keeps the type, while
// a bad type, or one name with two values, leaves the type empty as well.
TEST(ParseMediaTypeTest, TypesAndParameters) {
  // Numbered pieces are joined in order, and only a piece whose name ends in a star is
  // percent-decoded: "a" and "%20b" give "a b".
  const struct {
    std::string_view in, type;
    bool params_ok;
    std::map<std::string, std::string, std::less<>> params;
  } cases[] = {
      {" Multipart/Form-Data ; Boundary=\"a b;c\"",
       "multipart/form-data",
       true,
       {{"boundary", "a b;c"}}},
      {"text/plain;", "text/plain", true, {}},
      {"form-data; filename=C:\\dir", "form-data", false, {}},  // ":" needs quoting
      {"text/plain; charset", "text/plain", false, {}},
      {"text/plain; charset=\"open", "text/plain", false, {}},
      {"form-data; filename*=UTF-8''%E2%82%AC.txt",
       "form-data",
       true,
       {{"filename", "\xe2\x82\xac.txt"}}},
      {"form-data; filename*0=\"a\"; filename*1*=%20b", "form-data", true, {{"filename", "a b"}}},
      {"a; x=1; x=1", "a", true, {{"x", "1"}}},
      {"a; x=1; x=2", "", false, {}},  // one name, two values
      {"text/", "", false, {}},
      {"", "", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const MediaTypeParse m = ParseMediaType(c.in);
    EXPECT_EQ(m.type, c.type);
    EXPECT_EQ(m.params_ok, c.params_ok);
    // Rows that expect no parameters check only the type and the flag.
    if (c.params_ok && !c.params.empty()) {
      EXPECT_EQ(m.params, c.params);
    }
  }
  // The type is still found, in lower case, although the quote in the parameter never closes.
  EXPECT_EQ(MediaType("Application/X-WWW-Form-Urlencoded; charset=\"x"),
            "application/x-www-form-urlencoded");
  // A backslash escapes only a special character; elsewhere it is kept.
  const MediaTypeParse m = ParseMediaType("form-data; name=\"x\\\"y\"; filename=\"C:\\dir\\f\"");
  EXPECT_EQ(m.params.at("name"), "x\"y");
  EXPECT_EQ(m.params.at("filename"), "C:\\dir\\f");
}

}  // namespace
}  // namespace platform
