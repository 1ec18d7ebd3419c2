/*
 * Specifies CHttpRequest, which turns one received HTTP request into a method, target, header
 * fields, a POST body and a parameter table, and also covers the free helpers DecstringToInt and
 * split. The RequestTest fixture copies text into a zero-terminated buffer and calls Attach with
 * an explicit length. Attach parses the head and, for a GET, fills the parameter table from the
 * query, replacing a JSON str value with the command inside its envelope. ParseRequestPost later
 * fills the same table from a multipart body, using the boundary Attach recorded. Deattach resets
 * everything so the object can take another request.
 */
#include "service/http_request.h"

#include <gtest/gtest.h>

#include <climits>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/case_names.h"
#include "tools/client/envelope.h"

namespace {

using namespace std::string_literals;
using vasquill_client::BuildEnvelope;
using vasquill_client::EncodeQueryValue;

// Rows print as their name in test output.
template <typename Row>
  requires requires(const Row& row) { row.name; }
// Constrained to rows with a name member, so tables without one keep gtest's default printing.
void PrintTo(const Row& row, std::ostream* os) {
  *os << row.name;
}

// The exchange's view of a request: its bytes in a buffer that is
// zero-terminated after them.
class RequestTest : public ::testing::Test {
 protected:
  // Hands Attach the full text length. The zero added after the bytes lies outside that length.
  int Attach(const std::string& text) { return Attach(text, static_cast<int>(text.size())); }

  // Replaces the buffer on each call. The length argument lets a test hand over fewer bytes than
  // the buffer holds.
  int Attach(const std::string& text, int length) {
    buffer_.assign(text.begin(), text.end());
    buffer_.push_back('\0');
    return request_.Attach(buffer_.data(), length);
  }

  // An unknown name reads as empty, so an empty result cannot tell a missing parameter from an
  // empty one.
  std::string Param(const std::string& name) { return request_.QueryRequestPara(name); }

  std::vector<char> buffer_;
  CHttpRequest request_;
};

// Host is always present, so header-line counts include it alongside the request line. The extra
// headers must each end in CRLF, and the final CRLF ends the head.
std::string Get(const std::string& target, const std::string& headers = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:5110\r\n" + headers + "\r\n";
}

// Content-Length is passed as text so that invalid values can be sent. The body follows the blank
// line unchanged.
std::string Post(const std::string& body, const std::string& contentLength, const std::string& headers = "") {
  return "POST /x HTTP/1.1\r\nHost: 127.0.0.1:5110\r\nContent-Length: " + contentLength + "\r\n" + headers + "\r\n" +
         body;
}

// --- Attach: result codes ---------------------------------------------------

struct AttachCase {
  const char* name;
  std::string text;
  // 0 means accepted. 1 means no CRLF CRLF within the length. 2 means an empty request line. 3
  // means a request line without a space, and 4 one with only one space. 5 means a method other
  // than GET or POST, or a POST without a valid Content-Length.
  int result;
  // Empty when Attach stops before splitting the request line.
  std::string method;  // as recorded
};

// The blank line must be CRLF CRLF and must come before any zero byte. A POST is accepted only if
// its Content-Length is spelled with capitals and a space after the colon.
const AttachCase kAttach[] = {
    {"Get", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", 0, "GET"},
    {"GetWithoutHeaders", "GET / HTTP/1.1\r\n\r\n", 0, "GET"},
    {"Post", "POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\nab", 0, "POST"},
    {"NoBlankLine", "GET / HTTP/1.1\r\nHost: a\r\n", 1, ""},
    {"OnlyLineFeeds", "GET / HTTP/1.1\n\n", 1, ""},
    {"ZeroByteBeforeBlankLine", "GET / HTTP/1.1\r\nX: a\0b\r\n\r\n"s, 1, ""},
    {"Empty", "", 1, ""},
    {"NoHeaderLine", "\r\n\r\n", 2, ""},
    {"RequestLineWithoutSpace", "GET\r\nHost: a\r\n\r\n", 3, ""},
    {"RequestLineWithOneSpace", "GET /\r\n\r\n", 4, ""},
    {"Put", "PUT / HTTP/1.1\r\n\r\n", 5, "PUT"},
    {"Head", "HEAD / HTTP/1.1\r\n\r\n", 5, "HEAD"},
    {"Options", "OPTIONS * HTTP/1.1\r\nOrigin: https://bank\r\n\r\n", 5, "OPTIONS"},
    {"LowerCaseGet", "get / HTTP/1.1\r\n\r\n", 5, "get"},
    {"PostWithoutContentLength", "POST / HTTP/1.1\r\nHost: a\r\n\r\nab", 5, "POST"},
    {"PostWithLowerCaseContentLength", "POST / HTTP/1.1\r\ncontent-length: 2\r\n\r\nab", 5, "POST"},
    {"PostWithoutSpaceAfterColon", "POST / HTTP/1.1\r\nContent-Length:2\r\n\r\nab", 5, "POST"},
};

class AttachResult : public RequestTest, public ::testing::WithParamInterface<AttachCase> {};

TEST_P(AttachResult, ReturnsItsCodeAndRecordsTheMethod) {
  EXPECT_EQ(Attach(GetParam().text), GetParam().result);
  // The method is recorded even when Attach then refuses the request with 5.
  EXPECT_EQ(request_.GetRequestMethod(), GetParam().method);
}

// Each row's name becomes the test name, so names must be unique and valid identifiers.
INSTANTIATE_TEST_SUITE_P(Cases, AttachResult, ::testing::ValuesIn(kAttach),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RequestTest, AttachReadsOnlyTheGivenLength) {
  const std::string text = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  // One byte short cuts the last LF of the blank line, so the head looks unterminated and Attach
  // returns 1 even though the buffer holds the full text.
  EXPECT_EQ(Attach(text, static_cast<int>(text.size()) - 1), 1);
}

// The request line splits at its first two spaces, so everything after the second one, 'extra'
// included, becomes the version. Header lines keep their own spacing, and the list starts with the
// request line itself.
TEST_F(RequestTest, SplitsTheRequestLineAndKeepsEveryHeaderLine) {
  ASSERT_EQ(Attach("GET /path?q=1 HTTP/1.1 extra\r\nHost: a\r\nX-Other:  b \r\n\r\nignored body"), 0);
  EXPECT_EQ(request_.GetRequestMethod(), "GET");
  EXPECT_EQ(request_.GetUrl(), "/path?q=1");
  EXPECT_EQ(request_.GetVersion(), "HTTP/1.1 extra");
  EXPECT_EQ(request_.GetHeaderLines(),
            (std::vector<std::string>{"GET /path?q=1 HTTP/1.1 extra", "Host: a", "X-Other:  b "}));
  // A GET body is never looked at.
  EXPECT_EQ(request_.GetPostContent(), "");
  EXPECT_FALSE(request_.GetPostStatus());
}

// For an unknown method, the headers are still read and Content-Length is recorded, but neither
// the query nor the body is taken.
TEST_F(RequestTest, RecordsMethodAndLinesOfAnUnknownMethod) {
  ASSERT_EQ(Attach("PUT /?a=1 HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc"), 5);
  EXPECT_EQ(request_.GetHeaderLines().size(), 2u);
  EXPECT_EQ(request_.GetContentLength(), 3);
  EXPECT_EQ(Param("a"), "");
  EXPECT_EQ(request_.GetPostContent(), "");
}

// Parsing stops at the first CRLF CRLF, so 'B: 2' after it is body text and not a header.
TEST_F(RequestTest, HeaderLinesEndAtTheFirstBlankLine) {
  ASSERT_EQ(Attach("GET / HTTP/1.1\r\nA: 1\r\n\r\nB: 2\r\n\r\n"), 0);
  EXPECT_EQ(request_.GetHeaderLines(), (std::vector<std::string>{"GET / HTTP/1.1", "A: 1"}));
  EXPECT_EQ(request_.GetHeaderField("B"), "");
}

// --- Recognised headers -----------------------------------------------------

struct ContentLengthLine {
  const char* name;
  std::string line;
  int value;               // recorded Content-Length
  int postResult;          // Attach of a POST with this line and 20 body bytes
  // Body bytes taken: the first 'value' of the twenty sent, or none when Attach refuses.
  std::string postContent;
};

// Each line is searched for the text 'Content-Length: ' anywhere, so prefixed or embedded names
// count, while other spellings leave 0 and the POST is refused. '1a' is recorded as 1 * 10 + ('a'
// - '0') = 59 but is refused as not all digits.
const ContentLengthLine kContentLengthLines[] = {
    {"Exact", "Content-Length: 7", 7, 0, "0123456"},
    {"PrefixedName", "X-Content-Length: 7", 7, 0, "0123456"},
    {"AnywhereInTheLine", "Foo: bar Content-Length: 7", 7, 0, "0123456"},
    {"LowerCase", "content-length: 7", 0, 5, ""},
    {"NoSpaceAfterColon", "Content-Length:7", 0, 5, ""},
    {"NonDigitsConverted", "Content-Length: 1a", 59, 5, ""},
};

class ContentLengthHeader : public RequestTest, public ::testing::WithParamInterface<ContentLengthLine> {};

TEST_P(ContentLengthHeader, IsFoundByItsTextAnywhereInALine) {
  EXPECT_EQ(Attach("POST / HTTP/1.1\r\n" + GetParam().line + "\r\n\r\n0123456789ABCDEFGHIJ"), GetParam().postResult);
  EXPECT_EQ(request_.GetContentLength(), GetParam().value);
  EXPECT_EQ(request_.GetPostContent(), GetParam().postContent);
}

INSTANTIATE_TEST_SUITE_P(Lines, ContentLengthHeader, ::testing::ValuesIn(kContentLengthLines),
                         [](const auto& info) { return std::string(info.param.name); });

// Each matching line overwrites the value, so the later X-Content-Length of 5 beats 3 and five
// body bytes are taken.
TEST_F(RequestTest, LastContentLengthLineWins) {
  ASSERT_EQ(Attach(Post("abcdefgh", "3", "X-Content-Length: 5\r\n")), 0);
  EXPECT_EQ(request_.GetContentLength(), 5);
  EXPECT_EQ(request_.GetPostContent(), "abcde");
}

struct KeepAliveLine {
  std::string line;
  bool keepAlive;
};

// Only the exact line 'Connection: keep-alive' sets keep-alive. A different case, an extra space
// before or after the value, or a prefixed name all leave it false.
const KeepAliveLine kKeepAliveLines[] = {
    {"Connection: keep-alive", true},
    {"Connection: Keep-Alive", false},
    {"Connection: keep-alive ", false},
    {"Connection:  keep-alive", false},
    {"X-Connection: keep-alive", false},
    {"Connection: close", false},
};

class KeepAliveHeader : public RequestTest, public ::testing::WithParamInterface<KeepAliveLine> {};

TEST_P(KeepAliveHeader, CountsOnlyTheExactLine) {
  ASSERT_EQ(Attach(Get("/", GetParam().line + "\r\n")), 0);
  EXPECT_EQ(request_.GetKeepAlive(), GetParam().keepAlive);
}

INSTANTIATE_TEST_SUITE_P(Lines, KeepAliveHeader, ::testing::ValuesIn(kKeepAliveLines), testing_support::CaseIndexName());

struct ContentTypeLine {
  const char* name;
  std::string lines;
  std::string contentType;
  std::string boundary;
};

// Type and boundary are recorded only from a line containing 'Content-Type: ' whose value holds ';
// boundary=' with text on both sides. The type is the text before ';', and the boundary is
// everything after '=' to the line end. A later line without a boundary keeps the earlier pair,
// while a later one with a boundary replaces it.
const ContentTypeLine kContentTypeLines[] = {
    {"Multipart", "Content-Type: multipart/form-data; boundary=----WebKitFormBoundaryAb12\r\n", "multipart/form-data",
     "----WebKitFormBoundaryAb12"},
    {"NoBoundary", "Content-Type: application/x-www-form-urlencoded\r\n", "", ""},
    {"ShortValue", "Content-Type: a\r\n", "", ""},
    {"BoundaryWithoutBlank", "Content-Type: multipart/form-data;boundary=x\r\n", "", ""},
    {"EmptyParts", "Content-Type: ; boundary=\r\n", "", ""},
    {"PrefixedName", "X-Content-Type: a/b; boundary=q\r\n", "a/b", "q"},
    {"BoundaryKeepsTheRestOfTheLine", "Content-Type: a/b; boundary=q; charset=x\r\n", "a/b", "q; charset=x"},
    {"LaterLineWithoutBoundaryKeepsIt", "Content-Type: a/b; boundary=q\r\nContent-Type: text/plain\r\n", "a/b", "q"},
    {"LaterBoundaryWins", "Content-Type: a/b; boundary=q\r\nContent-Type: c/d; boundary=r\r\n", "c/d", "r"},
    {"LowerCaseName", "content-type: a/b; boundary=q\r\n", "", ""},
};

class ContentTypeHeader : public RequestTest, public ::testing::WithParamInterface<ContentTypeLine> {};

TEST_P(ContentTypeHeader, RecordsTypeAndBoundaryOnlyWithABoundary) {
  // An empty POST with Content-Length 0 is always accepted, so only the header lines vary between
  // rows.
  ASSERT_EQ(Attach(Post("", "0", GetParam().lines)), 0);
  EXPECT_EQ(request_.GetContentType(), GetParam().contentType);
  EXPECT_EQ(request_.GetBoundary(), GetParam().boundary);
}

INSTANTIATE_TEST_SUITE_P(Lines, ContentTypeHeader, ::testing::ValuesIn(kContentTypeLines),
                         [](const auto& info) { return std::string(info.param.name); });

// GetHeaderField takes the last line that starts with the exact name followed directly by ':', and
// strips only leading spaces from its value.
TEST_F(RequestTest, GetHeaderFieldTakesTheLastMatchingLineWithoutLeadingSpaces) {
  ASSERT_EQ(Attach(Get("/",
                       "X-A: 1\r\nX-A:    2  \r\nX-AB: 3\r\nx-a: 4\r\nX-Tab:\tt\r\nX-Empty:\r\nX-Blank:   \r\n"
                       "Origin : o\r\n")),
            0);
  struct Field {
    std::string name;
    std::string value;
  };
  const Field fields[] = {
      {"X-A", "2  "},       // last line of that name; trailing blanks stay
      {"X-AB", "3"},        // the name must be followed by ":"
      {"Host", "127.0.0.1:5110"},
      {"x-ab", ""},         // case matters
      {"X-Tab", "\tt"},     // only spaces are removed
      {"X-Empty", ""},
      {"X-Blank", ""},
      {"Origin", ""},       // a blank before the colon is not the name
      {"Missing", ""},
  };
  for (const Field& field : fields) EXPECT_EQ(request_.GetHeaderField(field.name), field.value) << field.name;
}

// --- POST body --------------------------------------------------------------

struct BodyCase {
  const char* name;
  std::string body;  // bytes that came with the header block
  std::string contentLength;
  std::string content;
  // True once all announced bytes are held.
  bool complete;
  // Bytes still to come: Content-Length minus bytes taken, e.g. 100 - 60 = 40.
  int left;
};

// Bytes beyond Content-Length are dropped, and zero bytes inside the body are copied as data. A
// short body leaves the request incomplete with the remainder recorded. 2147483647 is still
// accepted, leaving INT_MAX - 2 after two bytes.
const BodyCase kBodies[] = {
    {"Exact", "0123456789", "10", "0123456789", true, 0},
    {"ExtraBytesIgnored", "0123456789ABCDEFGHIJKLMNO", "10", "0123456789", true, 0},
    {"ShortBody", std::string(60, 'b'), "100", std::string(60, 'b'), false, 40},
    {"NoBodyYet", "", "5", "", false, 5},
    {"ZeroLength", "", "0", "", true, 0},
    {"ZeroLengthWithBytes", "abc", "0", "", true, 0},
    {"ZeroBytesCopied", "a\0b\0c"s, "5", "a\0b\0c"s, true, 0},
    {"LargestInt", "ab", "2147483647", "ab", false, INT_MAX - 2},
};

class PostBody : public RequestTest, public ::testing::WithParamInterface<BodyCase> {};

TEST_P(PostBody, TakesAtMostTheAnnouncedBytes) {
  ASSERT_EQ(Attach(Post(GetParam().body, GetParam().contentLength)), 0);
  // Every row carries a valid length, 0 and INT_MAX included.
  EXPECT_TRUE(request_.HasValidContentLength());
  EXPECT_EQ(request_.GetPostContent(), GetParam().content);
  EXPECT_EQ(request_.GetPostStatus(), GetParam().complete);
  EXPECT_EQ(request_.GetPostLeftLength(), GetParam().left);
}

INSTANTIATE_TEST_SUITE_P(Cases, PostBody, ::testing::ValuesIn(kBodies),
                         [](const auto& info) { return std::string(info.param.name); });

// Refused texts: anything but plain decimal digits, empty text, and values above INT_MAX such as
// 2147483648.
const char* const kInvalidContentLengths[] = {"-1", "abc", "99999999999", "2147483648", "", " 10",
                                              "10 ", "1a", "+5", "0x10"};

class InvalidContentLength : public RequestTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(InvalidContentLength, IsRefusedWithoutTakingTheBody) {
  // Refusal gives 5 and takes no body, but the method is still recorded.
  EXPECT_EQ(Attach(Post("0123456789", GetParam())), 5);
  EXPECT_FALSE(request_.HasValidContentLength());
  EXPECT_FALSE(request_.GetPostStatus());
  EXPECT_EQ(request_.GetPostLeftLength(), 0);
  EXPECT_EQ(request_.GetPostContent(), "");
  EXPECT_EQ(request_.GetRequestMethod(), "POST");
}

INSTANTIATE_TEST_SUITE_P(Texts, InvalidContentLength, ::testing::ValuesIn(kInvalidContentLengths));

// Only a GET target fills the parameter table. A POST's query string is ignored.
TEST_F(RequestTest, PostTargetQueryIsNotParsed) {
  ASSERT_EQ(Attach("POST /?jsoncallback=cb&a=1 HTTP/1.1\r\nContent-Length: 0\r\n\r\n"), 0);
  EXPECT_EQ(Param("jsoncallback"), "");
  EXPECT_EQ(Param("a"), "");
}

// --- Numbers and split -------------------------------------------------------

struct Digits {
  std::string text;
  int value;
};

// DecstringToInt does no checking: each character adds (c - '0') to ten times the running total,
// and results match 32-bit wrap-around. Letters, signs and spaces therefore give odd values, e.g.
// ' 1' is (' ' - '0') * 10 + 1 = -16 * 10 + 1 = -159, and '4294967296' wraps to 0.
const Digits kDigits[] = {
    {"12", 12},
    {"1a", 59},  // 1 * 10 + ('a' - '0')
    {"", 0},
    {"0", 0},
    {"007", 7},
    {"2147483647", INT_MAX},
    {"2147483648", INT_MIN},  // 32-bit arithmetic wraps
    {"4294967296", 0},
    {"-1", -29},  // ('-' - '0') * 10 + 1
    {" 1", -159},
};

class DecstringToIntCase : public ::testing::TestWithParam<Digits> {};

TEST_P(DecstringToIntCase, FollowsTheDigitArithmetic) {
  EXPECT_EQ(DecstringToInt(GetParam().text), GetParam().value) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(Cases, DecstringToIntCase, ::testing::ValuesIn(kDigits), testing_support::CaseIndexName());

struct SplitCase {
  std::string text;
  std::string separator;
  std::vector<std::string> pieces;
};

// split keeps only the pieces that end with a separator, so text after the last separator is
// dropped. Empty pieces between separators stay, and an empty separator yields nothing. Separators
// are found left to right without overlap, so 'a---b' split on '--' gives 'a' and drops '-b'.
const SplitCase kSplits[] = {
    {"a,b,c", ",", {"a", "b"}},
    {"a,b,c,", ",", {"a", "b", "c"}},
    {"abc", ",", {}},
    {"", ",", {}},
    {",,", ",", {"", ""}},
    {"a,,b,", ",", {"a", "", "b"}},
    {"a--b--", "--", {"a", "b"}},
    {"a---b", "--", {"a"}},
    {"x\r\n--B1\r\n--B2", "\r\n--B", {"x", "1"}},
    {"a,b", "", {}},
};

class SplitText : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitText, KeepsPiecesBeforeEachSeparator) {
  EXPECT_EQ(split(GetParam().text, GetParam().separator), GetParam().pieces);
}

INSTANTIATE_TEST_SUITE_P(Cases, SplitText, ::testing::ValuesIn(kSplits), testing_support::CaseIndexName());

// --- Multipart forms ---------------------------------------------------------

constexpr char kBoundary[] = "----VasquillBoundary7MA4YWxk";

// Builds one part as it follows the boundary: headers, a blank line, then the raw value. Form adds
// the CRLF that closes the part.
std::string Field(const std::string& name, const std::string& value) {
  return "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value;
}

// A part with a filename, which ParseRequestPost skips.
std::string FilePart(const std::string& name) {
  return "\r\nContent-Disposition: form-data; name=\"" + name +
         "\"; filename=\"a.txt\"\r\nContent-Type: text/plain\r\n\r\nfile contents";
}

// A form as a browser writes it: each part after "--boundary", closed by
// "--boundary--".
std::string Form(const std::vector<std::string>& parts, const std::string& boundary = kBoundary) {
  std::string body;
  // Each part starts with '--' plus the boundary, so with the header's boundary this is the layout
  // ParseRequestPost checks.
  for (const std::string& part : parts) body += "--" + boundary + part + "\r\n";
  body += "--" + boundary + "--\r\n";
  return body;
}

class MultipartTest : public RequestTest {
 protected:
  // Attaches an empty POST whose header carries kBoundary, so every body in these tests is parsed
  // against that boundary.
  void SetUp() override {
    ASSERT_EQ(Attach(Post("", "0", std::string("Content-Type: multipart/form-data; boundary=") + kBoundary + "\r\n")),
              0);
  }
};

// The form must hold exactly five parts. Names and values are stored without URL decoding, so '&'
// and '=' inside str stay as sent.
TEST_F(MultipartTest, TakesTheFieldsOfAFiveFieldForm) {
  std::string body = Form({Field("jsoncallback", "cb"), Field("str", "{\"rankey\":\"a=b&c\"}"), Field("com", "1"),
                           Field("empty", ""), Field("crlf", "line\r\n")});
  EXPECT_EQ(request_.ParseRequestPost(body), 0);
  EXPECT_EQ(Param("jsoncallback"), "cb");
  EXPECT_EQ(Param("str"), "{\"rankey\":\"a=b&c\"}");  // raw: no decoding
  EXPECT_EQ(Param("com"), "1");
  EXPECT_EQ(Param("empty"), "");
  EXPECT_EQ(Param("crlf"), "line\r\n");  // a value's own line end stays
}

// Values keep percent escapes, plus signs, zero bytes, line ends, spaces and dashed text that
// resembles a boundary.
TEST_F(MultipartTest, ValuesAreRawBytes) {
  std::string body = Form({Field("a", "%41+b"), Field("b", "x\0y"s), Field("c", "\r\n"), Field("d", " v "),
                           Field("e", "--not-the-boundary")});
  EXPECT_EQ(request_.ParseRequestPost(body), 0);
  EXPECT_EQ(Param("a"), "%41+b");
  EXPECT_EQ(Param("b"), "x\0y"s);
  EXPECT_EQ(Param("c"), "\r\n");
  EXPECT_EQ(Param("d"), " v ");
  EXPECT_EQ(Param("e"), "--not-the-boundary");
}

// File parts count toward the five but add no parameter.
TEST_F(MultipartTest, SkipsFileParts) {
  std::string body = Form({Field("jsoncallback", "cb"), FilePart("upload"), Field("str", "s"), FilePart("other"),
                           Field("com", "c")});
  EXPECT_EQ(request_.ParseRequestPost(body), 0);
  EXPECT_EQ(Param("jsoncallback"), "cb");
  EXPECT_EQ(Param("str"), "s");
  EXPECT_EQ(Param("com"), "c");
  EXPECT_EQ(Param("upload"), "");
  EXPECT_EQ(Param("other"), "");
}

// A five-part form clears the table before taking fields. With only file parts nothing from the
// earlier form survives, and the result is -1.
TEST_F(MultipartTest, FormWithoutUsableFieldTakesNothingButEmptiesTheTable) {
  ASSERT_EQ(request_.ParseRequestPost(Form({Field("old", "1"), Field("b", "2"), Field("c", "3"), Field("d", "4"),
                                            Field("e", "5")})),
            0);
  EXPECT_EQ(request_.ParseRequestPost(
                Form({FilePart("a"), FilePart("b"), FilePart("c"), FilePart("d"), FilePart("e")})),
            -1);
  EXPECT_EQ(Param("old"), "");
}

// Any other part count returns -1 before the table is touched, so the values of the last accepted
// form remain.
TEST_F(MultipartTest, FormsOfOtherSizesLeaveTheTableAlone) {
  ASSERT_EQ(request_.ParseRequestPost(Form({Field("jsoncallback", "cb"), Field("str", "s"), Field("com", "c"),
                                            Field("d", "4"), Field("e", "5")})),
            0);
  const std::vector<std::vector<std::string>> otherSizes = {
      {},
      {Field("jsoncallback", "x")},
      {Field("jsoncallback", "x"), Field("str", "y"), Field("com", "z"), Field("d", "w")},
      {Field("jsoncallback", "x"), Field("str", "y"), Field("com", "z"), Field("d", "w"), Field("e", "v"),
       Field("f", "u")},
  };
  for (const auto& parts : otherSizes) {
    EXPECT_EQ(request_.ParseRequestPost(Form(parts)), -1) << parts.size() << " fields";
    EXPECT_EQ(Param("jsoncallback"), "cb");
    EXPECT_EQ(Param("str"), "s");
    EXPECT_EQ(Param("com"), "c");
    EXPECT_EQ(Param("f"), "");
  }
}

TEST_F(MultipartTest, FourOrSixFieldsYieldNoParameters) {
  // Starting from an empty table, four or six parts return -1 and leave every name unset.
  for (int count : {4, 6}) {
    CHttpRequest fresh;
    std::string text = Post("", "0", std::string("Content-Type: multipart/form-data; boundary=") + kBoundary + "\r\n");
    std::vector<char> buffer(text.begin(), text.end());
    buffer.push_back('\0');
    ASSERT_EQ(fresh.Attach(buffer.data(), static_cast<int>(text.size())), 0);
    std::vector<std::string> parts = {Field("jsoncallback", "cb"), Field("str", "s"), Field("com", "c")};
    while (static_cast<int>(parts.size()) < count) parts.push_back(Field("extra" + std::to_string(parts.size()), "x"));
    EXPECT_EQ(fresh.ParseRequestPost(Form(parts)), -1);
    EXPECT_EQ(fresh.QueryRequestPara("jsoncallback"), "");
    EXPECT_EQ(fresh.QueryRequestPara("str"), "");
    EXPECT_EQ(fresh.QueryRequestPara("com"), "");
  }
}

// ParseRequestPost skips the first two characters and then requires the boundary. Any two
// characters pass, while a leading CRLF, a missing character, a urlencoded body or another
// boundary each give -1.
TEST_F(MultipartTest, BodyMustStartWithTwoCharactersAndTheBoundary) {
  const std::vector<std::string> fields = {Field("a", "1"), Field("b", "2"), Field("c", "3"), Field("d", "4"),
                                           Field("e", "5")};
  std::string good = Form(fields);
  EXPECT_EQ(request_.ParseRequestPost("xx" + good.substr(2)), 0);  // any two characters
  EXPECT_EQ(request_.ParseRequestPost("\r\n" + good), -1);
  EXPECT_EQ(request_.ParseRequestPost(good.substr(1)), -1);
  EXPECT_EQ(request_.ParseRequestPost(""), -1);
  EXPECT_EQ(request_.ParseRequestPost("jsoncallback=cb&str=s&com=c"), -1);
  EXPECT_EQ(request_.ParseRequestPost(Form(fields, "OtherBoundary")), -1);
}

// Without a boundary recorded by Attach the body is never split, even for a well-formed five-part
// form.
TEST_F(RequestTest, FormWithoutABoundaryHeaderIsNotParsed) {
  ASSERT_EQ(Attach(Post("", "0", "Content-Type: application/x-www-form-urlencoded\r\n")), 0);
  EXPECT_EQ(request_.ParseRequestPost(Form({Field("a", "1"), Field("b", "2"), Field("c", "3"), Field("d", "4"),
                                            Field("e", "5")})),
            -1);
  EXPECT_EQ(Param("a"), "");
}

// --- Query parameters ---------------------------------------------------------

struct QueryCase {
  const char* name;
  std::string target;
  std::vector<std::pair<std::string, std::string>> present;
  std::vector<std::string> absent;
};

// The text after the first '?', which may itself be escaped, is percent-decoded as a whole first,
// so an encoded '&' or '=' splits like a plain one and an encoded zero ends the text. Pieces are
// then split at '&' and each at its first '=', and a piece without '=' or an empty piece stops
// parsing. '+' becomes a space and an upper-case escape decodes, while a lower-case or cut-short
// escape loses only its '%'.
const QueryCase kQueries[] = {
    {"PieceWithoutEqualsEndsParsing", "/?jsoncallback=cb&x&y=1", {{"jsoncallback", "cb"}}, {"x", "y"}},
    {"LaterValueWins", "/?a=1&a=2", {{"a", "2"}}, {}},
    {"EmptyPieceEndsParsing", "/?a=1&&b=2", {{"a", "1"}}, {"b"}},
    {"ValueKeepsFurtherEquals", "/?a=b=c&d==", {{"a", "b=c"}, {"d", "="}}, {}},
    {"EmptyValue", "/?a=&b=2", {{"a", ""}, {"b", "2"}}, {}},
    {"EmptyName", "/?=v", {{"", "v"}}, {}},
    {"TrailingAmpersand", "/?a=1&", {{"a", "1"}}, {}},
    {"EncodedAmpersandSplits", "/?a=x%26b=y", {{"a", "x"}, {"b", "y"}}, {}},
    {"EncodedEqualsIsAnEquals", "/?a%3Dx=y", {{"a", "x=y"}}, {}},
    {"PlusAndEscapes", "/?a=+%2B%2b%41%4", {{"a", " +2bA4"}}, {}},
    {"EscapedQuestionMarkStartsTheQuery", "/x%3Fa=1", {{"a", "1"}}, {}},
    {"FirstQuestionMarkStartsTheQuery", "/a?b?c=1", {{"b?c", "1"}}, {}},
    {"EscapedZeroEndsTheText", "/?a=1%00x&b=2", {{"a", "1"}}, {"b"}},
    {"NamesAreCaseSensitive", "/?A=1&a=2", {{"A", "1"}, {"a", "2"}}, {}},
};

class QueryParsing : public RequestTest, public ::testing::WithParamInterface<QueryCase> {};

TEST_P(QueryParsing, FollowsThePieceRules) {
  ASSERT_EQ(Attach(Get(GetParam().target)), 0);
  for (const auto& [name, value] : GetParam().present) EXPECT_EQ(Param(name), value) << name;
  for (const std::string& name : GetParam().absent) EXPECT_EQ(Param(name), "") << name;
}

INSTANTIATE_TEST_SUITE_P(Queries, QueryParsing, ::testing::ValuesIn(kQueries),
                         [](const auto& info) { return std::string(info.param.name); });

// Returns 0 when the target has no '?', -1 when the query's str is missing or not JSON text, and 1
// when str is JSON. '%7B%7D' decodes to '{}'.
TEST(ParseRequestUrl, ResultTellsWhetherStrWasJson) {
  struct Row {
    std::string target;
    int result;
  };
  const Row rows[] = {
      {"/", 0},
      {"/path/only", 0},
      {"/?", -1},
      {"/?a=1", -1},
      {"/?str=hello", -1},
      {"/?str=", -1},
      {"/?str=%7B%7D", 1},
      {"/?str=%5B%5D", 1},
  };
  for (const Row& row : rows) {
    CHttpRequest request;
    EXPECT_EQ(request.ParseRequestUrl(row.target), row.result) << row.target;
  }
}

// --- The envelope in str ------------------------------------------------------

std::string EnvelopeTarget(const std::string& envelope) {
  // Puts the envelope in str between two other parameters, which must survive the replacement.
  return "/?jsoncallback=jQuery_123&str=" + EncodeQueryValue(envelope) + "&_=1700000000000";
}

// A valid envelope's str is replaced by the command inside it, whether that is JSON, plain text or
// empty. The other parameters stay as sent.
TEST_F(RequestTest, GetReplacesStrByTheCommandOfAValidEnvelope) {
  const std::string commands[] = {"{\"pcode\":4}", "{\"pcode\":5,\"errcode\":-901,\"note\":\"中文 & = +\"}", "splice",
                                  ""};
  for (const std::string& command : commands) {
    CHttpRequest request;
    std::string text = Get(EnvelopeTarget(BuildEnvelope(command)));
    std::vector<char> buffer(text.begin(), text.end());
    buffer.push_back('\0');
    ASSERT_EQ(request.Attach(buffer.data(), static_cast<int>(text.size())), 0);
    EXPECT_EQ(request.QueryRequestPara("str"), command);
    EXPECT_EQ(request.QueryRequestPara("jsoncallback"), "jQuery_123");
    EXPECT_EQ(request.QueryRequestPara("_"), "1700000000000");
  }
}

// The replacement happens inside ParseRequestUrl itself, so calling it without Attach gives 1 and
// the command.
TEST(ParseRequestUrl, ValidEnvelopeGivesOne) {
  CHttpRequest request;
  EXPECT_EQ(request.ParseRequestUrl(EnvelopeTarget(BuildEnvelope("{\"pcode\":8}"))), 1);
  EXPECT_EQ(request.QueryRequestPara("str"), "{\"pcode\":8}");
}

struct StrCase {
  const char* name;
  std::string str;  // before query encoding
  int result;
  std::string after;
};

// Any JSON object or array in str is treated as an envelope, and one that fails as an envelope
// leaves str empty with result 1. Text that does not parse as an object or array, including a
// scalar, cut-short JSON or nesting too deep for the parser, keeps its value and gives -1.
const StrCase kStrs[] = {
    {"NotJson", "hello", -1, "hello"},
    {"BareCommandIsNotAnEnvelope", "{\"pcode\":4}", 1, ""},
    {"ObjectWithoutMembers", "{\"a\":1}", 1, ""},
    {"EmptyObject", "{}", 1, ""},
    {"RootArray", "[\"rankeyrankeyrankey\",\"x\",\"y\"]", 1, ""},
    {"NonStringMembers", "{\"rankey\":12345678901234567890,\"datab\":[],\"datac\":{}}", 1, ""},
    {"JsonScalarIsNotJsonText", "\"text\"", -1, "\"text\""},
    {"CutShortJson", "{\"rankey\":", -1, "{\"rankey\":"},
    {"NestedTooDeeply", std::string(2000, '[') + std::string(2000, ']'),
     -1, std::string(2000, '[') + std::string(2000, ']')},
};

class StrReplacement : public RequestTest, public ::testing::WithParamInterface<StrCase> {};

TEST_P(StrReplacement, ReplacesJsonTextOnly) {
  ASSERT_EQ(Attach(Get("/?jsoncallback=cb&str=" + EncodeQueryValue(GetParam().str))), 0);
  EXPECT_EQ(Param("str"), GetParam().after);
  EXPECT_EQ(Param("jsoncallback"), "cb");
  // A fresh object's ParseRequestUrl leaves the same str as Attach did, and also exposes the
  // result code that Attach does not return.
  CHttpRequest direct;
  EXPECT_EQ(direct.ParseRequestUrl("/?str=" + EncodeQueryValue(GetParam().str)), GetParam().result);
  EXPECT_EQ(direct.QueryRequestPara("str"), GetParam().after);
}

INSTANTIATE_TEST_SUITE_P(Values, StrReplacement, ::testing::ValuesIn(kStrs),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RequestTest, EnvelopeWithAFailedCheckLeavesAnEmptyStr) {
  std::string envelope = BuildEnvelope("{\"pcode\":4}", "ABCDEFGHIJKLMNOPQRSTUVWX");
  // Another rankey of the same length: datab no longer decrypts to it.
  envelope.replace(envelope.find("ABCDEFGHIJKLMNOPQRSTUVWX"), 24, "ABCDEFGHIJKLMNOPQRSTUVWY");
  // The altered envelope is still well-formed JSON, so str is replaced, but the failed check makes
  // it empty while the other parameters remain.
  ASSERT_EQ(Attach(Get(EnvelopeTarget(envelope))), 0);
  EXPECT_EQ(Param("str"), "");
  EXPECT_EQ(Param("jsoncallback"), "jQuery_123");
}

// DecryptStr gives the same command before and after Attach, and it never writes str into the
// parameter table.
TEST_F(RequestTest, DecryptStrUsesNoStateOfTheRequest) {
  std::string envelope = BuildEnvelope("{\"pcode\":7,\"Log\":true}");
  EXPECT_EQ(request_.DecryptStr(envelope), "{\"pcode\":7,\"Log\":true}");
  ASSERT_EQ(Attach(Get("/?a=1")), 0);
  EXPECT_EQ(request_.DecryptStr(envelope), "{\"pcode\":7,\"Log\":true}");
  EXPECT_EQ(Param("a"), "1");
  EXPECT_EQ(Param("str"), "");
}

// --- Deattach -----------------------------------------------------------------

TEST_F(RequestTest, DeattachEmptiesThePerRequestState) {
  // Sets every kind of state: body bytes, keep-alive, content type and boundary, header lines and
  // form parameters, so each check below starts from a filled field.
  ASSERT_EQ(Attach(Post("0123456789", "20",
                        std::string("Connection: keep-alive\r\nContent-Type: multipart/form-data; boundary=") +
                            kBoundary + "\r\n")),
            0);
  ASSERT_EQ(request_.ParseRequestPost(Form({Field("a", "1"), Field("b", "2"), Field("c", "3"), Field("d", "4"),
                                            Field("e", "5")})),
            0);
  ASSERT_TRUE(request_.GetKeepAlive());

  // Deattach returns 0 and clears every field a request set.
  EXPECT_EQ(request_.Deattach(), 0);
  EXPECT_EQ(request_.GetRequestMethod(), "");
  EXPECT_EQ(request_.GetPostContent(), "");
  EXPECT_EQ(request_.GetPostLeftLength(), 0);
  EXPECT_FALSE(request_.GetPostStatus());
  EXPECT_FALSE(request_.GetKeepAlive());
  EXPECT_FALSE(request_.HasValidContentLength());
  EXPECT_EQ(request_.GetContentLength(), 0);
  EXPECT_EQ(request_.GetContentType(), "");
  EXPECT_EQ(request_.GetBoundary(), "");
  EXPECT_TRUE(request_.GetHeaderLines().empty());
  EXPECT_EQ(request_.GetHeaderField("Host"), "");
  EXPECT_EQ(Param("a"), "");

  // The emptied object takes another request as a fresh one would.
  ASSERT_EQ(Attach(Get("/?jsoncallback=cb")), 0);
  EXPECT_EQ(request_.GetRequestMethod(), "GET");
  EXPECT_EQ(Param("jsoncallback"), "cb");
  EXPECT_EQ(Param("a"), "");
  EXPECT_FALSE(request_.GetKeepAlive());
  // Two header lines, the request line and Host, with nothing kept from the earlier request.
  EXPECT_EQ(request_.GetHeaderLines().size(), 2u);
}

// A new object reads as empty in every getter, the same state Deattach returns to.
TEST(CHttpRequestFresh, StartsEmpty) {
  CHttpRequest request;
  EXPECT_EQ(request.GetRequestMethod(), "");
  EXPECT_EQ(request.GetPostContent(), "");
  EXPECT_EQ(request.GetPostLeftLength(), 0);
  EXPECT_FALSE(request.GetPostStatus());
  EXPECT_FALSE(request.GetKeepAlive());
  EXPECT_EQ(request.QueryRequestPara("str"), "");
  EXPECT_EQ(request.GetHeaderField("Host"), "");
}

}  // namespace
